#pragma once
// A tool run confined as GOLDEN_CONFINE asks, the same for a case's tool and
// for the version probe.
#include <optional>

#include "platform/process.h"
#include "platform/tempdir.h"

namespace suite {

// With GOLDEN_CONFINE=1, where writes can be refused, the command may write
// only beneath its HOME and a temporary folder of the run's own, given to
// it as TMPDIR, TMP and TEMP; that folder is returned, to be kept until the
// run has ended (it is removed with it). Nothing otherwise. Throws
// platform::Error when the folder cannot be made.
std::optional<platform::TempDir> confine_to_home(platform::Command& command);

} // namespace suite
