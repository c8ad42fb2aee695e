#!/usr/bin/env bash
# Compares the generic TAR plug-in with GNU tar on the same images, in one run:
#   qzservice catalogue  vs  tar -tvf   (a tape of many small members)
#   qzservice restore    vs  tar -xf    (the same tape, and one of a single large member)
# Usage: bench_pallock.sh [BUILD_DIR] [MEMBERS] [LARGE_MIB]
set -euo pipefail
build=${1:-build}
members=${2:-100000}
large_mib=${3:-2048}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C TZ=UTC

now() { date +%s.%N; }
elapsed() { python3 -c "print($2 - $1)"; }
timed() { local s e; s=$(now); "$@" >/dev/null; e=$(now); elapsed "$s" "$e"; }
best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }

echo "making $members small members and one member of $large_mib MiB ..." >&2
mkdir -p "$work/small"
python3 - "$work/small" "$members" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "dir%03d" % (i // 1000))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%06d.txt" % i), "wb") as f:
        f.write((b"member %d\n" % i) * (1 + i % 40))
PY
(cd "$work/small" && tar -b 20 -cf "$work/small.tar" .)
mkdir -p "$work/large"
head -c $((large_mib * 1024 * 1024)) /dev/urandom > "$work/large/big.bin"
(cd "$work/large" && tar -b 20 -cf "$work/large.tar" .)
rm -rf "$work/small" "$work/large"

q() { "$bin/qzservice" -q --catalogues "$work/cat" "$@"; }
report() { printf '%-34s %8.2f s   tar %8.2f s   ratio %5.2f\n' "$1" "$2" "$3" "$(python3 -c "print($2 / $3)")"; }

# Each pair runs three times, the two commands alternating; the best of each counts.
for image in small large; do
  tarfile="$work/$image.tar"
  cats=(); tvs=(); ress=(); txs=()
  for round in 1 2 3; do
    rm -rf "$work/cat"
    cats+=("$(timed q catalogue "$tarfile")")
    tvs+=("$(timed tar -tvf "$tarfile")")
    rm -rf "$work/out" "$work/ref"; mkdir -p "$work/ref"
    ress+=("$(timed q restore "$tarfile" --to "$work/out")")
    txs+=("$(timed tar -xf "$tarfile" -C "$work/ref")")
    rm -rf "$work/out" "$work/ref"
  done
  report "$image: catalogue vs tar -tvf" "$(best "${cats[@]}")" "$(best "${tvs[@]}")"
  report "$image: restore vs tar -xf" "$(best "${ress[@]}")" "$(best "${txs[@]}")"
done
