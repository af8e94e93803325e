#!/usr/bin/env bash
# A sample CI job: runs an installed golden_live against the tool under test,
# as the CI's ordinary user, with no terminal, a JUnit file and a time limit.
# The suite was built and installed once beforehand, as root:
#
#   cmake -S . -B build -G Ninja -DGOLDEN_BUILD_TESTS=OFF -DGOLDEN_BUILD_BENCH=OFF
#   cmake --build build
#   cmake --install build --prefix /opt/golden_live
#
# Usage: QUORL_BINARY=path/to/quorl scripts/ci-job.sh [golden_live arguments...]
#   SUITE        the installed suite (default /opt/golden_live/bin/golden_live)
#   REPORT       the JUnit file (default golden_live.xml in the current folder)
#   TIME_LIMIT   seconds the whole run may take (default 600)
# QUORL_BINARY unset tests the stand-in installed beside the suite.
#
# Status: 0 every case passed; 101 a case failed, or the run was refused
# (a bad setting: the fatal message is on standard output); 124 the time
# limit ended the run (the JUnit file then lists the cases that were cut off
# or never ran); anything else: the job itself failed.
set -uo pipefail
suite=${SUITE:-/opt/golden_live/bin/golden_live}
export GOLDEN_JUNIT_PATH=${REPORT:-$PWD/golden_live.xml}
# What run-suite.sh switches on for a person, set here so that a failure is
# explained in the job's log and a hung or flooding tool fails its case in
# seconds; each stays as the job's environment sets it.
export GOLDEN_EXPLAIN=${GOLDEN_EXPLAIN-1}
export GOLDEN_TOOL_TIMEOUT=${GOLDEN_TOOL_TIMEOUT-10}
export GOLDEN_TOOL_OUTPUT_LIMIT=${GOLDEN_TOOL_OUTPUT_LIMIT-1M}
export GOLDEN_CONFINE=${GOLDEN_CONFINE-1}
# On the limit, timeout sends SIGTERM: the suite ends its tools, writes the
# JUnit file with what had finished, removes its homes and ends; 30 s later
# SIGKILL, should it not have.
exec timeout --kill-after=30 "${TIME_LIMIT:-600}" "$suite" --color never "$@" </dev/null
