#!/usr/bin/env python3
# The self-tests of a build tree that read the cases, one name a line, for
# new_case_test.sh: the test programs compiled from a source that includes a
# case header of selftest/common/ (or a header that includes one), and the
# script tests whose script, or what it sources, reads the case source or the
# golden files. ctest's test list (--show-only=json-v1) comes on standard input.
# Usage: case_reading_tests.py SOURCE_DIR BUILD_DIR TEST_LEFT_OUT
import json, os, re, sys
tree, build, this = sys.argv[1:]
selftest = os.path.join(tree, "selftest")
texts = {}
for folder, _, files in os.walk(selftest):
    for file in files:
        path = os.path.join(folder, file)
        texts[path] = open(path, errors="replace").read()
reading = {os.path.join(selftest, "common", header) for header in ("expected_cases.h", "case_source.h")}
while True:
    more = {path for path, text in texts.items() if path.endswith((".cpp", ".h")) and path not in reading
            and any(f"#include \"selftest/{os.path.relpath(r, selftest)}\"" in text for r in reading)}
    if not more:
        break
    reading |= more
programs = set()
for line in open(os.path.join(build, "build.ninja")):
    found = re.match(r"build [^:]*CMakeFiles/([^/]+)\.dir/[^:]*\.o: CXX_COMPILER__\S+ (\S+)", line)
    if found and found.group(2) in reading:
        programs.add(found.group(1))
def script_reads(script):
    text = texts.get(script, "")
    sourced = re.findall(r"source \"\$\(dirname \"\$0\"\)/([^\"]+)\"", text)
    return any(re.search(r"golden_live\.cpp|case_names|tests/golden", texts.get(path, ""))
               for path in [script] + [os.path.join(os.path.dirname(script), s) for s in sourced])
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command", [])
    # Before the build ctest gives no command for a program not yet built: its
    # target is named like the test, as every test program here is.
    program = os.path.basename(command[0]) if command else test["name"]
    scripts = [arg for arg in command if arg.startswith(selftest) and arg.endswith(".sh")]
    if test["name"] == this:
        continue
    if program in programs or any(script_reads(s) for s in scripts):
        print(test["name"])