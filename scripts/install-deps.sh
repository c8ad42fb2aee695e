#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the sample and the fuzzing
# need, when any of them is missing.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev zlib1g-dev libexpat1-dev libxml2-dev libxslt1-dev
          libsqlite3-dev libcli11-dev tar libarchive-tools pax clang libclang-rt-dev python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
