# shellcheck shell=bash disable=SC2034 # tool, origin, problem and version_status are read by the caller
# What scripts/run-suite.sh and the CI job (scripts/ci-job.sh) share, sourced
# by both (installed beside the job as share/golden_live/common.sh): finding
# and naming the tool under test, and the settings they switch on. Each
# caller defines say(), which prints one line under its own name.

# find_tool DEFAULT ORIGIN: sets tool, the tool under test as an absolute
# path (so that it means the same wherever the suite runs it), and origin,
# where it comes from. QUORL_BINARY names it: a path with a directory in it
# is taken from the current directory, a bare name is looked up on PATH.
# Unset, it is DEFAULT, named ORIGIN. When there is no executable file to
# test, sets problem to one line that names it and returns 1.
find_tool() {
  problem=
  if [ -n "${QUORL_BINARY+set}" ]; then
    origin=QUORL_BINARY
    case $QUORL_BINARY in
      */*) tool=$(realpath -ms -- "$QUORL_BINARY") ;;
      '')
        problem="QUORL_BINARY is set but empty: name the tool to test, or unset it to test $2"
        return 1
        ;;
      *)
        tool=$(type -P -- "$QUORL_BINARY") || {
          problem="no tool named $QUORL_BINARY on PATH (QUORL_BINARY)"
          return 1
        }
        ;;
    esac
  else
    tool=$1 origin=$2
  fi
  if [ ! -e "$tool" ]; then
    problem="no tool at $tool ($origin)"
    return 1
  fi
  if ! { [ -f "$tool" ] && [ -x "$tool" ]; }; then
    problem="the tool at $tool is not an executable file ($origin)"
    return 1
  fi
}

# The runs' confinement unless GOLDEN_CONFINE is set (run_settings).
confine_default=1

# say_tool VERSION_HELPER [ASK]: says which tool is tested, and its version
# line, asked as a case runs the tool (golden_tool_version: in a throw-away
# home, within ten seconds and 4 KiB, its whole process tree ended with it,
# confined as the run will be); or why there is none. ASK HELPER asks it
# (default: ask_version), setting version to the helper's line and
# version_status to its status.
say_tool() {
  version='' version_status=0
  say "tool: $tool ($origin)"
  if [ ! -x "$1" ]; then
    say "version: unknown (no $1 to ask it with)"
    return 0
  fi
  GOLDEN_CONFINE=${GOLDEN_CONFINE-$confine_default} "${2:-ask_version}" "$1"
  if [ "$version_status" = 0 ]; then
    say "version: $version"
  else
    say "version: none ($version)"
  fi
}
ask_version() { version=$("$1" "$tool") || version_status=$?; }

# setting NAME DEFAULT: exports NAME=DEFAULT unless it is set (empty
# included), and says which value the run has and where it comes from.
setting() {
  local name=$1 default=$2
  if [ -n "${!name+set}" ]; then
    say "$name=${!name} (yours)"
  else
    export "$name=$default"
    say "$name=$default (this script's default; set it to change it)"
  fi
}

# The settings both scripts switch on for a run: a failure explained in the
# log, and a hung or flooding tool failing its case in seconds (the
# stand-in's slowest case takes under 0.1 s, its largest output is under
# 1 KiB), each tool run writing only beneath its home.
run_settings() {
  setting GOLDEN_EXPLAIN 1
  setting GOLDEN_TOOL_TIMEOUT 10
  setting GOLDEN_TOOL_OUTPUT_LIMIT 1M
  setting GOLDEN_CONFINE "$confine_default"
  # No default: unset, a confined tool has no network; said only when set.
  if [ -n "${GOLDEN_ALLOW_NETWORK+set}" ]; then say "GOLDEN_ALLOW_NETWORK=$GOLDEN_ALLOW_NETWORK (yours)"; fi
}
