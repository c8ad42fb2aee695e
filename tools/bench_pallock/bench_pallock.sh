#!/usr/bin/env bash
# Compares the generic TAR plug-in with GNU tar and bsdtar on the same images, in one run:
#   qzservice catalogue  vs  tar -tvf, bsdtar -tvf   (tapes of many small members)
#   qzservice restore    vs  tar -xf                 (the same tapes, and one 1 GiB member)
#   qzservice catalogue  vs  tar -tvf of the plain image (the 1 GiB member; SIMH with
#                        its record index built, and with the index kept)
#   qzservice list       vs  tar -tvf                (JOBS=commands: the catalogued tapes)
#   qzservice read/restore of one member or folder vs tar -xf of the whole archive
# each image plain (as GNU tar wrote it, tar -b 20) and as a SIMH image of 10240-byte
# records (qztape build --block-size 10240). Every command runs RUNS times, the
# commands of a group alternating round after round with tar's, so that each round
# gives a pair of times taken under the same load. The table gives each command's
# median wall and processor (user + system) time, its median peak memory (also per
# member), and its ratios to tar: the medians of the rounds' pair ratios, wall and
# processor, with tar's median times beside them.
# Then, once per image of the first size: drive steps and catalogue items per member,
# and the system calls per member of a restore and of tar -xf (strace -c -f).
#
# Usage: bench_pallock.sh [BUILD_DIR] [SIZES] [LARGE_MIB]
#   SIZES      member counts, space-separated (default "100000 1000000")
#   LARGE_MIB  the size of the large member (default 1024; 0: no large image)
# Environment:
#   MEMBER=1024  bytes of each member; "small" for members of 10 to 400 bytes
#   JOBS="catalogue restore"  the groups to run; "commands" adds list, read and
#              restore of one member and of one folder on the catalogued tape
#   RUNS=5     runs of each command
#   IMAGES=DIR keep the images there between runs of the script (default: a
#              temporary folder, removed at the end)
#   BASE=DIR   the bin folder of another build: its qzservice runs alternately with
#              this one's, labelled "before"
#   WORK=DIR   where catalogues and restored files go (default: a temporary folder)
set -euo pipefail
build=${1:-build}
sizes=${2:-"100000 1000000"}
large_mib=${3:-1024}
runs=${RUNS:-5}
member=${MEMBER:-1024}
jobs=${JOBS:-"catalogue restore"}
bin=$(cd "$build/bin" && pwd)
base=${BASE:+$(cd "$BASE" && pwd)}
work=${WORK:-$(mktemp -d)}
mkdir -p "$work"
images=${IMAGES:-$work/images}
mkdir -p "$images"
cleanup() { rm -rf "$work/cat-"* "$work/out"; [ -n "${WORK:-}" ] || rm -rf "$work"; }
trap cleanup EXIT
export LC_ALL=C TZ=UTC

for tool in tar bsdtar strace /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench_pallock: $tool is needed" >&2; exit 2; }
done

machine() {
  echo "machine: $(nproc) processors, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)," \
       "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) of memory"
  echo "load average at $1: $(cut -d' ' -f1-3 /proc/loadavg)"
}

make_small() {  # N: members-N-MEMBER.tar and .tap of N members, 1,000 to a folder
  local n=$1 stem="$images/members-$1-$member"
  [ -s "$stem.tar" ] && [ -s "$stem.tap" ] && return
  echo "making $n members ($member) ..." >&2
  rm -rf "$work/src"; mkdir -p "$work/src"
  python3 - "$work/src" "$n" "$member" <<'PY'
import os, sys
root, n, size = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(n):
    d = os.path.join(root, "dir%04d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%07d.txt" % i), "wb") as f:
        if size == "small":
            f.write((b"member %d\n" % i) * (1 + i % 40))
        else:
            f.write(((b"member %d\n" % i) * (1 + int(size) // 8))[:int(size)])
PY
  (cd "$work/src" && tar -b 20 -cf "$stem.tar" .)
  rm -rf "$work/src"
  "$bin/qztape" build "$stem.tap" "$stem.tar" --block-size 10240 >/dev/null
}

make_large() {
  local tarfile="$images/large-$large_mib.tar"
  [ -s "$tarfile" ] && [ -s "$images/large-$large_mib.tap" ] && return
  echo "making one member of $large_mib MiB ..." >&2
  rm -rf "$work/src"; mkdir -p "$work/src"
  head -c $((large_mib * 1024 * 1024)) /dev/urandom > "$work/src/big.bin"
  (cd "$work/src" && tar -b 20 -cf "$tarfile" .)
  rm -rf "$work/src"
  "$bin/qztape" build "$images/large-$large_mib.tap" "$tarfile" --block-size 10240 >/dev/null
}

# A command of a group: a label, what to do before it (untimed), and the command.
labels=(); preps=(); cmds=()
add() { labels+=("$1"); preps+=("$2"); cmds+=("$3"); }

q() { echo "$1/qzservice -q --catalogues $work/cat-$2"; }

# Adds "qzservice ACTION IMAGE ARGS" of each build (before, after) on the plain and the
# SIMH image, with the catalogue folder cat-WHO[SUFFIX]-KIND; in PREP, @CAT@ stands
# for that folder.
add_qz() {
  local action=$1 suffix=$2 prep=$3 args=$4 plainimg=$5 simhimg=$6 who b kind image label
  for who in ${base:+before} after; do
    b=$bin; [ "$who" = before ] && b=$base
    for kind in plain simh; do
      image=$plainimg; label=plain
      [ $kind = simh ] && image=$simhimg && label=SIMH
      add "qzservice $action, $label ($who)" "${prep//@CAT@/$work/cat-$who$suffix-$kind}" \
          "$(q "$b" "$who$suffix-$kind") $action $image $args"
    done
  done
}

# Runs the group's commands RUNS times, alternating, and prints the table. The
# command with the index REF ("tar -tvf", "tar -xf") is what the ratios are taken to;
# MEMBERS divides the peak memory.
run_group() {
  local title=$1 ref=$2 members=${3:-0} i round
  declare -A walls=() cpus=() mems=()
  for ((round = 1; round <= runs; ++round)); do
    for i in "${!cmds[@]}"; do
      eval "${preps[$i]}"
      /usr/bin/time -f "%e %U %S %M" -o "$work/time" bash -c "${cmds[$i]} >/dev/null" ||
        { echo "bench_pallock: failed: ${cmds[$i]}" >&2; exit 1; }
      read -r wall user sys mem < "$work/time"
      walls[$i]+="$wall "
      cpus[$i]+="$(python3 -c "print($user + $sys)") "
      mems[$i]+="$mem "
    done
  done
  echo
  echo "$title (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
  printf '  %-34s %8s %8s %8s %8s %9s %9s %8s %8s\n' "" "wall s" "CPU s" "fastest" "peak MiB" "B/member" \
         "wall/tar" "CPU/tar" "tar s"
  for i in "${!cmds[@]}"; do
    python3 - "${labels[$i]}" "$members" "${walls[$i]}" "${cpus[$i]}" "${mems[$i]}" "${walls[$ref]}" "${cpus[$ref]}" <<'PY'
import statistics, sys
label, members = sys.argv[1], int(sys.argv[2])
walls, cpus, mems, rw, rc = (list(map(float, a.split())) for a in sys.argv[3:8])
pair = lambda mine, ref: statistics.median(m / r if r else 0 for m, r in zip(mine, ref))
mem = statistics.median(mems) * 1024
print("  %-34s %8.2f %8.2f %8.2f %8.1f %9s %9.2f %9.2f %8.2f" % (
    label, statistics.median(walls), statistics.median(cpus), min(walls), mem / 1048576,
    "%.0f" % (mem / members) if members else "", pair(walls, rw), pair(cpus, rc), statistics.median(rw)))
PY
  done
  labels=(); preps=(); cmds=()
}

# QZSERVICE_COUNTS's line ("counts: steps=N items=M") per member.
per_member() {
  python3 -c "
import sys
f = dict(x.split('=') for x in sys.argv[2].split()[1:])
print(', '.join('%s %.2f' % (k, int(v) / int(sys.argv[1])) for k, v in f.items()))" "$1" "$2"
}

# One run each: steps and catalogue items per member, and system calls per member.
counts() {
  local n=$1 image=$2 kind=$3 qz line
  qz=$(q "$bin" "$kind")
  rm -rf "$work/cat-$kind" "$work/out"
  line=$(QZSERVICE_COUNTS=1 $qz catalogue "$image" 2>&1 >/dev/null | grep '^counts:' || true)
  echo "  $kind catalogue, per member: $(per_member "$n" "$line")"
  line=$(QZSERVICE_COUNTS=1 $qz restore "$image" --to "$work/out" 2>&1 >/dev/null | grep '^counts:' || true)
  echo "  $kind restore, per member: $(per_member "$n" "$line")"
  rm -rf "$work/out"
  strace -c -f -o "$work/strace" $qz restore "$image" --to "$work/out" >/dev/null
  echo "  $kind restore, system calls per member: $(syscalls "$n")"
  rm -rf "$work/out"
}

syscalls() {  # the strace -c summary in $work/strace, per member, largest first
  awk -v n="$1" '$NF == "total" { printf "%.2f in all:", $(NF-2) / n }
    /^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" { c[$NF] = $4 }
    END { for (k in c) if (c[k] / n >= 0.01) printf " %s %.2f", k, c[k] / n; print "" }' "$work/strace"
}

machine "start"
[ -n "$base" ] && echo "before: $base/qzservice; after: $bin/qzservice"

for n in $sizes; do
  make_small "$n"
  plain="$images/members-$n-$member.tar"
  simh="$images/members-$n-$member.tap"
  echo
  echo "== $n members of $member bytes: $(du -mL "$plain" | cut -f1) MiB plain, $(du -mL "$simh" | cut -f1) MiB SIMH"

  add_qz catalogue "" "rm -rf @CAT@" "" "$plain" "$simh"
  add "tar -tvf" "" "tar -tvf $plain"
  add "bsdtar -tvf" "" "bsdtar -tvf $plain"
  run_group "catalogue, $n members" "$((${#cmds[@]} - 2))" "$n"

  if [[ " $jobs " == *" commands "* ]]; then
    # The commands that answer from the catalogue of the last round above: list
    # against tar -tvf, and read and restore of one member or one folder against
    # tar -xf of the whole archive.
    middle=$((n / 2)); folder=$(printf './dir%04d' $((middle / 1000)))
    file=$(printf '%s/file%07d.txt' "$folder" "$middle")
    add_qz list "" "" "" "$plain" "$simh"
    add "tar -tvf" "" "tar -tvf $plain"
    run_group "list of the catalogue, $n members" "$((${#cmds[@]} - 1))" "$n"
    add_qz read "" "" "$file --offset 0 --length $member" "$plain" "$simh"
    add_qz restore "" "rm -rf $work/out" "$file --to $work/out" "$plain" "$simh"
    for who in ${base:+before} after; do
      b=$bin; [ "$who" = before ] && b=$base
      add "qzservice restore of $folder ($who)" "rm -rf $work/out" "$(q "$b" "$who-plain") restore $plain $folder --to $work/out"
    done
    add "tar -xf" "rm -rf $work/out; mkdir -p $work/out" "tar -xf $plain -C $work/out"
    run_group "read and restore of one member or folder, $n members (tar: the whole archive)" "$((${#cmds[@]} - 1))" "$n"
    rm -rf "$work/out"
  fi
  [[ " $jobs " == *" restore "* ]] || continue

  # The restores use the catalogues of the last round above.
  add_qz restore "" "rm -rf $work/out" "--to $work/out" "$plain" "$simh"
  add "tar -xf" "rm -rf $work/out; mkdir -p $work/out" "tar -xf $plain -C $work/out"
  run_group "restore, $n members (every file, into an empty folder)" "$((${#cmds[@]} - 1))" "$n"
  rm -rf "$work/out"

  if [ "$n" = "${sizes%% *}" ]; then
    echo
    echo "counts, $n small members"
    counts "$n" "$plain" plain
    counts "$n" "$simh" simh
    mkdir -p "$work/out"
    strace -c -f -o "$work/strace" tar -xf "$plain" -C "$work/out"
    echo "  tar -xf, system calls per member: $(syscalls "$n")"
    rm -rf "$work/out"
  fi
done

if [ "$large_mib" -gt 0 ]; then
  make_large
  plain="$images/large-$large_mib.tar"
  simh="$images/large-$large_mib.tap"
  # The catalogue of the large member: the SIMH image first with its record index
  # built, then again with the index kept from the run before (the catalogue and the
  # service store removed); tar -tvf of the plain image is the reference.
  add_qz catalogue -large "rm -rf @CAT@" "" "$plain" "$simh"
  for who in ${base:+before} after; do
    b=$bin; [ "$who" = before ] && b=$base
    add "qzservice catalogue, SIMH, index kept ($who)" \
        "rm -f $work/cat-$who-large-simh/*.qzc $work/cat-$who-large-simh/service.db" \
        "$(q "$b" "$who-large-simh") catalogue $simh"
  done
  add "tar -tvf" "" "tar -tvf $plain"
  echo
  run_group "catalogue, one member of $large_mib MiB" "$((${#cmds[@]} - 1))"
  # The restores use the catalogues of the last round above.
  add_qz restore -large "rm -rf $work/out" "--to $work/out" "$plain" "$simh"
  add "tar -xf" "rm -rf $work/out; mkdir -p $work/out" "tar -xf $plain -C $work/out"
  echo
  run_group "restore, one member of $large_mib MiB" "$((${#cmds[@]} - 1))"
  rm -rf "$work/out"
fi
echo
machine "end"
