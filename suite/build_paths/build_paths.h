#pragma once
// The build tree's own paths, for every program built to run where it was
// built: the project root (whose tests/golden/live holds the golden files)
// and the stand-in this build produced. A golden_live that finds golden
// files beside itself (an installed one) uses neither. The installed program
// is linked with a copy that holds none (both null), so that it names no
// path of the build machine.
namespace suite::build_tree {
extern const char* const project_root;
extern const char* const default_tool;
} // namespace suite::build_tree
