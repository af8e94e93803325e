#include "suite/build_paths/build_paths.h"

namespace suite::build_tree {
#ifdef GOLDEN_PROJECT_ROOT
const char* const project_root = GOLDEN_PROJECT_ROOT;
const char* const default_tool = GOLDEN_DEFAULT_TOOL;
#else
// The installed program's copy: it names no path of the machine it was built on.
const char* const project_root = nullptr;
const char* const default_tool = nullptr;
#endif
} // namespace suite::build_tree
