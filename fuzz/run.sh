#!/usr/bin/env bash
# Builds the libFuzzer target with clang (ASan, UBSan) in a folder of its own,
# replays the saved findings, then fuzzes the VOC loader and the conversion.
#
#   fuzz/run.sh [--dir DIR] [SECONDS] [LIBFUZZER-OPTION...]
#
# SECONDS defaults to 60. DIR (default build-fuzz) keeps the build, the
# corpus that grows from run to run, and any findings. Options after SECONDS
# go to libFuzzer as they are and override the defaults, e.g. -fork=8 to fuzz
# on eight cores, or -max_len=40000 for inputs long enough to fill the
# staging buffer (at some ten times fewer runs a second).
# Exits non-zero on any finding: a crash, a sanitizer report, a broken
# invariant of the target, a leak, an input slower than 10 s or a run that
# grows past 1 GiB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

dir=$root/build-fuzz
if [ "${1:-}" = --dir ]; then
  dir=$2
  shift 2
fi
seconds=60
case ${1:-} in
  ''|-*) ;;
  *) seconds=$1; shift ;;
esac
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

clangxx=${CLANGXX:-clang++}
command -v "$clangxx" >/dev/null || { echo "fuzz: $clangxx not found (Debian package clang)"; exit 1; }

echo "== fuzz: building $dir/clang =="
if ! { cmake -S "$here/clang" -B "$dir/clang" -DCMAKE_CXX_COMPILER="$clangxx" &&
       cmake --build "$dir/clang" -j"$(nproc)"; } >"$dir/build.log" 2>&1; then
  cat "$dir/build.log"
  echo "fuzz: build failed"
  exit 1
fi
fuzzer=$dir/clang/fuzz_voc

# The findings of an earlier run move aside, so that each run reports its own.
rm -rf "$dir/seeds" "$dir/findings.old"
[ ! -d "$dir/findings" ] || mv "$dir/findings" "$dir/findings.old"
mkdir -p "$dir/seeds" "$dir/corpus" "$dir/findings"
"$dir/clang/make_seeds" "$dir/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# The seeds at their full length (the long ones reach the staging buffer's
# flushes and the slowest rate), and every saved finding: each must pass.
shopt -s nullglob
replay=("$dir"/seeds/* "$here"/regressions/*)
echo "== fuzz: replaying ${#replay[@]} seeds and saved findings =="
"$fuzzer" -timeout=10 -rss_limit_mb=1024 "${replay[@]}" >"$dir/replay.log" 2>&1 ||
  { cat "$dir/replay.log"; echo "fuzz: a seed or a saved finding fails"; exit 1; }

echo "== fuzz: $seconds s =="
status=0
"$fuzzer" -dict="$here/voc.dict" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$dir/findings/" "$@" \
  "$dir/corpus" "$dir/seeds" >"$dir/fuzz.log" 2>&1 || status=$?

findings=("$dir"/findings/*)
if [ $status -ne 0 ] || [ ${#findings[@]} -gt 0 ]; then
  tail -n 100 "$dir/fuzz.log"
  echo "fuzz: FINDING (libFuzzer status $status): ${findings[*]:-see $dir/fuzz.log}"
  echo "fuzz: shrink it into the saved findings, which every run replays, and fix the fault:"
  echo "  $fuzzer -minimize_crash=1 -runs=100000 -exact_artifact_path=$here/regressions/NAME FILE"
  exit 1
fi
# The last status line (with -fork=N, that of all the workers together) and
# the final statistics.
grep -E '^#[0-9]+(:|[[:space:]]+(DONE|pulse|NEW|REDUCE))' "$dir/fuzz.log" | tail -n 1
grep -E '^Done [0-9]+ runs|stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
  "$dir/fuzz.log" || true
echo "fuzz: no finding; log in $dir/fuzz.log"
