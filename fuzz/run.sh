#!/usr/bin/env bash
# Builds the libFuzzer target with clang (ASan, UBSan) in a folder of its own,
# replays the seeds, the saved findings in fuzz/regressions/ and every
# finding of earlier runs, then fuzzes the VOC loader and the conversion.
#
#   fuzz/run.sh [--dir DIR] [--fresh] [SECONDS] [LIBFUZZER-OPTION...]
#
# SECONDS defaults to 60. DIR keeps the build, the corpus that grows from run
# to run, and the findings of each run in findings/RUN/; it defaults to the
# checkout's fuzz folder beside the other build folders (see scripts/deps.sh).
# --fresh starts from the seeds alone, without the grown corpus: with a fixed
# -seed=N the run is then the same from one time to the next. Options after
# SECONDS go to libFuzzer as they are and override the defaults, e.g. -fork=8
# to fuzz on eight cores, or -max_len=40000 for inputs long enough to fill
# the staging buffer (at some ten times fewer runs a second).
# Exits 1 on any finding: a crash, a sanitizer report, a broken invariant of
# the target, a leak, an input slower than 10 s or a run that grows past
# 1 GiB; 77 (skipped) when clang or libFuzzer is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$root/scripts/deps.sh"

dir=$(build_root)/fuzz
fresh=no
while :; do
  case ${1:-} in
    --dir) dir=$2; shift 2 ;;
    --fresh) fresh=yes; shift ;;
    *) break ;;
  esac
done
seconds=60
case ${1:-} in
  ''|-*) ;;
  *) seconds=$1; shift ;;
esac
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

clangxx=${CLANGXX:-clang++}
command -v "$clangxx" >/dev/null || { echo "SKIP: $clangxx not found (Debian package clang)"; exit 77; }
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
"$clangxx" -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1 ||
  { cat "$probe/log"; echo "SKIP: $clangxx cannot link libFuzzer (Debian package libclang-rt-dev)"; exit 77; }

echo "== fuzz: building $dir/clang =="
if ! { cmake -S "$here/clang" -B "$dir/clang" -DCMAKE_CXX_COMPILER="$clangxx" &&
       cmake --build "$dir/clang" -j"$(nproc)"; } >"$dir/build.log" 2>&1; then
  cat "$dir/build.log"
  echo "fuzz: build failed"
  exit 1
fi
fuzzer=$dir/clang/fuzz_voc

rm -rf "$dir/seeds"
mkdir -p "$dir/seeds" "$dir/corpus" "$dir/findings"
"$dir/clang/make_seeds" "$dir/seeds"
if [ $fresh = yes ]; then
  rm -rf "$dir/corpus"
  mkdir -p "$dir/corpus"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# The seeds at their full length (the long ones reach the staging buffer's
# flushes and the slowest rate), the saved findings, and what earlier runs
# found: each must pass before a new run starts.
shopt -s nullglob
old=("$dir"/findings/*/*)
replay=("$dir"/seeds/* "$here"/regressions/* "${old[@]}")
echo "== fuzz: replaying ${#replay[@]} seeds, saved findings and earlier findings (${#old[@]}) =="
"$fuzzer" -timeout=10 -rss_limit_mb=1024 "${replay[@]}" >"$dir/replay.log" 2>&1 ||
  { cat "$dir/replay.log"; echo "fuzz: a seed, a saved finding or an earlier finding fails"; exit 1; }
if [ ${#old[@]} -gt 0 ]; then
  echo "fuzz: earlier findings pass now; once fixed, shrink them into $here/regressions/:"
  printf '  %s\n' "${old[@]}"
fi

run=$dir/findings/$(date +%Y%m%d-%H%M%S)-$$
mkdir -p "$run"
echo "== fuzz: $seconds s =="
status=0
"$fuzzer" -dict="$here/voc.dict" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$run/" "$@" \
  "$dir/corpus" "$dir/seeds" >"$dir/fuzz.log" 2>&1 || status=$?

findings=("$run"/*)
if [ $status -ne 0 ] || [ ${#findings[@]} -gt 0 ]; then
  tail -n 100 "$dir/fuzz.log"
  echo "fuzz: FINDING (libFuzzer status $status): ${findings[*]:-see $dir/fuzz.log}"
  echo "fuzz: it stays in $run and is replayed by every later run; shrink it into the saved"
  echo "findings, which every build's ctest replays, and fix the fault:"
  echo "  $fuzzer -minimize_crash=1 -runs=100000 -exact_artifact_path=$here/regressions/NAME FILE"
  exit 1
fi
rmdir "$run"
# The last status line (with -fork=N, that of all the workers together) and
# the final statistics.
grep -E '^#[0-9]+(:|[[:space:]]+(DONE|pulse|NEW|REDUCE))' "$dir/fuzz.log" | tail -n 1
grep -E '^Done [0-9]+ runs|stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
  "$dir/fuzz.log" || true
echo "fuzz: no finding; log in $dir/fuzz.log"
