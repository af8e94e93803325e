#include "suite/build_paths/build_paths.h"

namespace suite::build_tree {
const char* const project_root = GOLDEN_PROJECT_ROOT;
const char* const default_tool = GOLDEN_DEFAULT_TOOL;
} // namespace suite::build_tree
