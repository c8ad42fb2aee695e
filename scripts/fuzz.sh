#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UBSan with leak
# detection) and runs each for SECONDS, a few targets at a time, each one process.
# Fails when any target finds a crash, a hang, a leak, a sanitizer report or an input
# that takes more memory than allowed.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     # default: every target
#
# Settings (environment):
#   QZ_FUZZ_BUILD      build folder (default build-fuzz)
#   QZ_FUZZ_PARALLEL   targets run at once (default: 3, at most the processors)
#   QZ_BUILD_JOBS      compile jobs (default: the processors)
#   QZ_FUZZ_TIMEOUT    seconds one input may take (default 5)
#
# Each target's work lies in <build>/fuzz-work/<target>: the corpus it grows (started
# from fuzz/corpus/<target> and fuzz/regressions/<target>), its log and what it found
# (artifacts/). A finding is fixed at its cause and its input copied into
# fuzz/regressions/<target>, where the ordinary tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
build=${QZ_FUZZ_BUILD:-build-fuzz}
cpus=$(nproc 2>/dev/null || echo 2)
parallel=${QZ_FUZZ_PARALLEL:-$((cpus < 3 ? cpus : 3))}
timeout=${QZ_FUZZ_TIMEOUT:-5}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQZ_FUZZ=ON -DQZ_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "${QZ_BUILD_JOBS:-$cpus}"

declare -A options
order=()
while read -r name rest; do
  [ -n "$name" ] || continue
  options[$name]=$rest
  order+=("$name")
done < "$build/fuzz/targets.txt"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${order[@]}")
for t in "${targets[@]}"; do
  [ -n "${options[$t]+set}" ] || { echo "fuzz: no target $t (targets: ${order[*]})" >&2; exit 2; }
done

# One target: its own corpus folder first, so that what it finds is kept there.
run() {
  local t=$1 work=$root/$build/fuzz-work/$1
  # What an earlier run found was reported then; this run's findings stand alone.
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  local inputs=("$work/corpus" "$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regressions/$t" ] && inputs+=("$root/fuzz/regressions/$t")
  local status=0
  # shellcheck disable=SC2086 # the target's options are words
  "$root/$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" ${options[$t]} "${inputs[@]}" \
    > "$work/log" 2>&1 || status=$?
  echo "$status" > "$work/status"
}

echo "fuzzing ${targets[*]} for ${seconds}s each, $parallel at a time"
for t in "${targets[@]}"; do
  rm -f "$build/fuzz-work/$t/status"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  run "$t" &
done
wait

failed=0
printf '%-16s %-8s %12s %8s %7s %7s %7s %8s\n' target result executions seconds cov ft corpus rss_mb
for t in "${targets[@]}"; do
  result=ok
  [ "$(cat "$build/fuzz-work/$t/status" 2>/dev/null)" = 0 ] || { result=FOUND; failed=1; }
  log=$build/fuzz-work/$t/log
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  field() { sed -n "s/.* $1: \\([0-9]*\\).*/\\1/p" <<< "$last"; }
  printf '%-16s %-8s %12s %8s %7s %7s %7s %8s\n' "$t" "$result" "$(stat number_of_executed_units)" \
    "$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)" "$(field cov)" "$(field ft)" \
    "$(field corp | head -1)" "$(stat peak_rss_mb)"
done
if [ $failed -ne 0 ]; then
  for t in "${targets[@]}"; do
    work=$build/fuzz-work/$t
    if ls "$work/artifacts"/* >/dev/null 2>&1; then
      echo "== $t found:" "$work"/artifacts/*
      grep -E -A30 'ERROR:|fuzz check failed|runtime error|Timeout|out-of-memory' "$work/log" | head -60
    fi
  done
  exit 1
fi
