// Placeholder until the failure forms land.
