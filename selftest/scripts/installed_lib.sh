# shellcheck shell=bash disable=SC2154 # source_dir and build_dir are the caller's
# What install_test.sh and ci_recipe_test.sh share. Their callers set
# source_dir and build_dir, define failed() and source skips.sh.

# The cases, one name a line in table order (byte order of the names), read
# from their heads `TC(name) {` in the case source as the C++ self-tests read
# them (selftest/common/expected_cases.h): a new case needs no edit here.
case_names() {
  sed -n 's/^TC(\(..*\)) {\r\{0,1\}$/\1/p' "$source_dir/tests/golden_live.cpp" | LC_ALL=C sort
}

# listed_names SUITE [VAR=VALUE...]: the names the suite lists.
listed_names() {
  local suite=$1
  shift
  env "$@" "$suite" --list </dev/null | sed -n 's/: test$//p'
}

# hidden COMMAND...: runs it with the trees the build knows of hidden under
# empty folders (the build tree first: it may lie inside the source tree),
# so that nothing of them can be read; as root in a mount namespace.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  hidden() {
    unshare -m bash -c 'mount --make-rprivate / && mount -t tmpfs none "$2" && mount -t tmpfs none "$1" && shift 2 && exec "$@"' \
      hide "$source_dir" "$build_dir" "$@"
  }
else
  skip "the source and build trees hidden from the installed suite (needs root and a mount namespace)"
  hidden() { "$@"; }
fi

# valid_junit TITLE FILE: the file is a well-formed JUnit document, valid per
# the Jenkins xUnit schema the self-tests use.
valid_junit() {
  local out
  out=$(xmllint --noout --schema "$source_dir/selftest/reports/junit-10.xsd" "$2" 2>&1) ||
    failed "$1: the JUnit file is not a valid document:"$'\n'"$out"$'\n'"$(cat "$2" 2>/dev/null)"
}
