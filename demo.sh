#!/usr/bin/env bash
# The main job on a sample tape: builds the program and its plug-ins, writes a TAR
# tape with GNU tar, then recognises it, catalogues it, lists it and restores its files, and checks that
# every restored file is the same as what GNU tar itself extracts. The sample holds a
# symbolic link, which is catalogued but not restored.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the demo runs: the program, the five plug-ins and qztape (the tests and
# fuzz replays are built by test.sh).
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" \
  --target qzservice_program qztape Pallock Quistor Brellin Surrand Mortel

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
# Links are catalogued but not restored: a restore of everything would fail on the
# symbolic link (and exit non-zero), so the regular files are restored by name.
mapfile -t files < <(cd "$work/src" && find . -type f | sort)
echo "== restore";    q restore "$work/sample.tap" "${files[@]}" --to "$work/restored"
echo "== restore of the symbolic link, which is refused"
if q restore "$work/sample.tap" ./link-to-random --to "$work/refused"; then
  echo "the symbolic link was restored" >&2
  exit 1
fi
mkdir "$work/expected" && tar -xf "$work/sample.tar" -C "$work/expected"
for f in "${files[@]}"; do
  cmp "$work/expected/$f" "$work/restored/$f"
done
if [ -e "$work/refused/link-to-random" ] || [ -L "$work/refused/link-to-random" ]; then
  echo "the refused restore left a file" >&2
  exit 1
fi
echo "== every regular file matches GNU tar's own extract; the link was not restored"
