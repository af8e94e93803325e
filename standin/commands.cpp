#include "commands.h"

#include "agent_id.h"
#include "console.h"
#include "pick_spec.h"
#include "store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

namespace quorl {
namespace {

// The state store, or a message and std::nullopt when no home is known.
std::optional<std::filesystem::path> store_or_complain() {
    auto home = state_home();
    if (!home) err("error: cannot locate the state store: set VESK_HOME or HOME\n");
    return home;
}

int print_ids(const std::vector<std::string>& ids, std::string_view none) {
    out(nlohmann::json(ids).dump() + "\n");
    if (ids.empty()) err(std::string(none) + "\n");
    return 0;
}

// Ids from the command line name files; a bad one is refused before any
// path is built from it.
bool check_id(const std::string& id, std::string_view tag) {
    const auto problem = agent_id_problem(id);
    if (problem) err(std::string(tag) + ": not a valid agent id (" + *problem + ")\n");
    return !problem;
}

} // namespace

int list_live() {
    const auto home = store_or_complain();
    if (!home) return 1;
    return print_ids(ids_in(live_dir(*home), ".json"), "No live agents.");
}

int list_psyches() {
    const auto home = store_or_complain();
    if (!home) return 1;
    return print_ids(ids_in(tracked_dir(*home), ".md"), "No psyche agents.");
}

int pulse_wait(std::uint32_t seconds) {
    if (seconds < min_pulse_seconds) {
        err("Minimum pulse period is " + std::to_string(min_pulse_seconds) + " seconds (asked for " +
            std::to_string(seconds) + ")\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

int psyche_download(const std::string& id) {
    if (!check_id(id, "INVALID_ID")) return 1;
    const auto home = store_or_complain();
    if (!home) return 1;
    const auto context = read_file_if_present(context_path(*home, id));
    if (!context) {
        err("NO-CONTEXT:" + id + "\n");
        return 1;
    }
    out(*context);
    return 0;
}

int clear_psyche(const std::string& id) {
    if (!check_id(id, "INVALID_ID")) return 1;
    const auto home = store_or_complain();
    if (!home) return 1;
    // Clearing what is not there leaves the wanted state: nothing stored.
    if (!remove_file(context_path(*home, id))) {
        err("No context stored for " + id + "; nothing to clear.\n");
        return 0;
    }
    out("Cleared the context of " + id + ".\n");
    return 0;
}

int context_save(const std::string& id, const std::string& summary) {
    if (!check_id(id, "INVALID_ID")) return 1;
    const auto home = store_or_complain();
    if (!home) return 1;
    write_file(context_path(*home, id), summary + "\n");
    out("Saved the context of " + id + ".\n");
    return 0;
}

int fork(const std::string& src, const std::string& fresh) {
    if (!check_id(src, "INVALID_SRC") || !check_id(fresh, "INVALID_NEW")) return 1;
    const auto home = store_or_complain();
    if (!home) return 1;
    const auto context = read_file_if_present(context_path(*home, src));
    if (!context) {
        err("NO_CONTEXT:" + src + "\n");
        return 1;
    }
    // A fork starts a new agent; it never overwrites one that has a context.
    const auto target = context_path(*home, fresh);
    if (read_file_if_present(target)) {
        err("ALREADY_EXISTS:" + fresh + "\n");
        return 1;
    }
    write_file(target, *context);
    out("Forked " + src + " into " + fresh + ".\n");
    return 0;
}

int pick_spec(const std::optional<std::string>& resolve) {
    // The registry of the project the tool runs in: relative to the working directory.
    const auto registry = read_registry(registry_path(std::filesystem::path()));
    for (const std::string& warning : registry.warnings) err("warning: " + warning + "\n");
    const auto document = resolve ? resolve_document(registry, *resolve)
                                  : selection_document(registry, std::chrono::system_clock::now());
    out(document.dump() + "\n");
    return 0;
}

} // namespace quorl
