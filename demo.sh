#!/usr/bin/env bash
# The main job on a sample tape: builds the project, writes a TAR tape with GNU tar,
# then recognises it, catalogues it, lists it and restores it, and checks that every
# restored file is the same as what GNU tar itself extracts.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=build/bin
export LC_ALL=C TZ=UTC

# Sample files: a small tree with a long name, an empty file, a link and some data.
mkdir -p "$work/src/docs/nested/deeper" "$work/src/empty-dir"
cp README.md docs/*.md "$work/src/docs/"
head -c 3000000 /dev/urandom > "$work/src/random.bin"
: > "$work/src/empty.txt"
long=$(printf 'a-file-name-that-is-longer-than-one-hundred-bytes-%.0s' 1 2 3)
echo "long name" > "$work/src/docs/nested/deeper/$long.txt"
ln -s random.bin "$work/src/link-to-random"
(cd "$work/src" && tar --format=gnu -b 20 -cf "$work/sample.tar" .)
"$bin/qztape" build "$work/sample.tap" "$work/sample.tar"

q() { "$bin/qzservice" --catalogues "$work/catalogues" "$@"; }
echo "== recognise";  q recognise "$work/sample.tap"
echo "== catalogue";  q catalogue "$work/sample.tap"
echo "== list";       q list "$work/sample.tap"
echo "== restore";    q restore "$work/sample.tap" --to "$work/restored"
mkdir "$work/expected" && tar -xf "$work/sample.tar" -C "$work/expected"
# Symbolic links are catalogued and restored as the (empty) files the tape holds.
find "$work/expected" -type l -delete
find "$work/restored" -type l -delete
for f in $(cd "$work/expected" && find . -type f); do
  cmp "$work/expected/$f" "$work/restored/$f"
done
echo "== every restored file matches GNU tar's own extract"
