#pragma once
// How an agent is chosen for the current project, from the project's agent
// registry .claude/LIVE_AGENT_IDS.json:
//   {"version":2,"ids":[{"id":..,"last_active":"YYYY-MM-DDTHH:MM:SSZ"},..],"last_used":..}
// The decision is printed as a selection document; problems go into the
// document (or, for a damaged registry, a warning), never the exit status.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

struct KnownAgent {
    std::string id;
    std::optional<std::chrono::sys_seconds> last_active; // absent when unreadable
};

struct Registry {
    std::vector<KnownAgent> agents;    // in file order, valid ids only, no repeats
    std::vector<std::string> warnings; // what was ignored, and why
};

std::filesystem::path registry_path(const std::filesystem::path& project_dir);

// An absent file is an empty registry; a damaged one is empty with a warning.
Registry read_registry(const std::filesystem::path& path);
Registry parse_registry(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; std::nullopt for anything else.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text);

// "3 hours ago", "1 day ago", "less than a minute ago" (also for a time
// slightly in the future, as clocks differ).
std::string describe_age(std::chrono::system_clock::duration age);

// No agent: starters for a new one ("prompt-new"); one: that agent ("auto");
// several: the three most recently active, newest first ("pick").
nlohmann::ordered_json selection_document(const Registry& registry,
                                          std::chrono::system_clock::time_point now);

// The agent named by id, or an error inside the document ("resolve").
nlohmann::ordered_json resolve_document(const Registry& registry, std::string_view id);

} // namespace quorl
