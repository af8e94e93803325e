#pragma once
// The build tree's own paths, for every program built to run where it was
// built: the project root (whose tests/golden/live holds the golden files)
// and the stand-in this build produced. The installed suite is linked
// without them (golden_build_paths), so that it holds no path of the tree
// it was built in, and finds everything from its own folder instead.
namespace suite::build_tree {
extern const char* const project_root;
extern const char* const default_tool;
} // namespace suite::build_tree
