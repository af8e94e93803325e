/*
 * Limits where a command may write by adding roots and temporary-folder variables to it before it
 * is started.
 */
#include "suite/confined_run.h"

#include "platform/fs.h"
#include "suite/settings.h"

namespace suite {

std::optional<platform::TempDir> confine_to_home(platform::Command& command) {
    if (!confine_wanted() || !platform::confinement_refuses()) return std::nullopt;
    std::optional<platform::TempDir> run_tmp(platform::TempDir::create());
    const std::string tmp = platform::path_to_utf8(run_tmp->path());
    // HOME is found only among the overrides already present, so the caller must set it before
    // this call.
    for (const auto& [name, value] : command.env_overrides)
        if (name == "HOME") command.write_roots.push_back(value);
    command.write_roots.push_back(tmp);
    command.allow_network = allow_network_wanted();
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env_overrides.emplace_back(name, tmp);
    return run_tmp;
}

} // namespace suite
