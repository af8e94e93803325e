#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/install-deps.sh [build|test|windows]
#   windows: the mingw-w64 cross compiler (posix threads), GoogleTest's sources
#   to build for the target, and 64-bit Wine to run the programs (no i386).
set -euo pipefail
mode=${1:-build}
pkgs=(g++ cmake ninja-build nlohmann-json3-dev libncurses-dev libdw-dev)
if [ "$mode" = test ]; then
  # dpkg-dev and file: the package test makes and inspects the Debian package;
  # python3-junitparser reads the JUnit file back as a CI does; python3-yaml
  # parses the CI jobs of docs/ci.md.
  pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev libxml2-utils python3 python3-junitparser python3-yaml dpkg-dev
    file)
elif [ "$mode" = windows ]; then
  pkgs=(cmake ninja-build nlohmann-json3-dev googletest g++-mingw-w64-x86-64-posix wine wine64)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them yourself)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
