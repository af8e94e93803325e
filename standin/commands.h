#pragma once
// The bodies of the `live` subcommands. Arguments have been counted and
// checked for form by the command line; each returns the exit status.
#include <cstdint>
#include <optional>
#include <string>

namespace quorl {

constexpr std::uint32_t min_pulse_seconds = 60;

int list_live();
int list_psyches();
int pulse_wait(std::uint32_t seconds);
int psyche_download(const std::string& id);
int clear_psyche(const std::string& id);
int context_save(const std::string& id, const std::string& summary);
int fork(const std::string& src, const std::string& fresh);
// Without resolve: how to choose an agent here; with it: that agent.
int pick_spec(const std::optional<std::string>& resolve);

} // namespace quorl
