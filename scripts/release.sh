#!/usr/bin/env bash
# Makes a release as a maintainer publishes it, from the commit checked out:
# the Debian package golden-live_VERSION_amd64.deb, the Windows zip
# golden_live-VERSION-win64.zip and SHA256SUMS for both, in
# release/VERSION/ (or OUT_DIR). The commit is exported into a scratch
# folder and built there from nothing (`cmake --preset release` and
# `cmake --preset mingw-release`), so nothing untracked or uncommitted, and
# no build tree of the checkout, goes into the files. A checkout with
# uncommitted changes to tracked files is refused: the release would not be
# the commit it names.
# Needs: what scripts/install-deps.sh installs, and its `windows` set.
# Usage: scripts/release.sh [OUT_DIR]
set -euo pipefail
say() { printf 'release: %s\n' "$*"; }
root=$(git -C "$(dirname -- "$0")/.." rev-parse --show-toplevel)
cd "$root"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  say "the checkout has uncommitted changes: commit or stash them, so that the release is the commit it names" >&2
  exit 2
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION \([0-9][0-9.]*\))$/\1/p' cmake/package.cmake)
[ -n "$version" ] || { say "no CPACK_PACKAGE_VERSION in cmake/package.cmake" >&2; exit 2; }
out=$(realpath -m -- "${1:-$root/release/$version}")
commit=$(git rev-parse HEAD)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || command -v x86_64-w64-mingw32-g++ >/dev/null || {
  say "no mingw-w64 compiler for the zip: run scripts/install-deps.sh windows" >&2
  exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir "$src"
git archive --format=tar "$commit" | tar -x -C "$src"
say "golden_live $version from $commit, built in $src"
jobs=$(($(nproc) > 8 ? 8 : $(nproc)))
for preset in release mingw-release; do
  (cd "$src" && cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs") >"$work/$preset.log" 2>&1 || {
    cat "$work/$preset.log" >&2
    say "the $preset build failed" >&2
    exit 1
  }
done
deb=golden-live_${version}_amd64.deb zip=golden_live-${version}-win64.zip
if ! (cd "$src/build-release" && cpack -G DEB -B "$work/pkg" && cd "$src/build-windows-release" &&
  cpack -G ZIP -B "$work/pkg") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  say "cpack failed" >&2
  exit 1
fi
for file in "$deb" "$zip"; do
  [ -f "$work/pkg/$file" ] || { say "cpack made no $file: $(ls "$work/pkg")" >&2; exit 1; }
done
mkdir -p "$out"
cp "$work/pkg/$deb" "$work/pkg/$zip" "$out/"
(cd "$out" && sha256sum "$deb" "$zip" >SHA256SUMS)
say "made in $out:"
(cd "$out" && sed 's/^/  /' SHA256SUMS)
