#!/usr/bin/env bash
# The benchmarks in one command. Builds a Release tree in bench/ under the
# scripts' build root (see scripts/deps.sh; installing cmake, g++ and Google
# Benchmark from Debian where missing), and the converter as it was at
# BASELINE (a commit; 4f4f66c, the version before the AVX-512 kernel and
# the mapping) from a temporary worktree, unless --baseline-exe gives one
# already built. Then runs
#   speed_bench  the whole run against `cat FILE > /dev/null`, on one, two,
#                six and all processors, on recordings of 160 MB that it
#                writes into that tree's data/ once: a fresh output name and
#                an existing TAP replaced, the baseline, the first run after
#                idle, the peak resident memory, and that memory on a
#                recording of 2 GiB (--big 2147, 0 for none); and the same
#                converter built without the AVX-512 kernel (--narrower);
#   scan_bench   the scan and conversion alone, in samples per second, for
#                the reference loop and each kernel the processor runs,
#                against the floor of only reading the same samples.
# The load average before and after is printed: the machine may be shared.
#
#   bench/run.sh [--baseline-exe PATH] [SPEED_BENCH-OPTION...]
#   e.g. bench/run.sh --runs 15 --big 0     BASELINE=HEAD~3 bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake:cmake g++:g++ make:make git:git /usr/include/benchmark/benchmark.h:libbenchmark-dev

jobs=${JOBS:-4}
dir=$(build_root)/bench
mkdir -p "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVORDAXIL_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target vordaxil speed_bench scan_bench >"$dir/build.log" 2>&1 ||
  { cat "$dir/build.log"; echo "bench: build failed"; exit 1; }

# The same converter with the AVX-512 kernel left out, as it runs on a
# processor with AVX2 alone.
noavx512=$(build_root)/bench-noavx512
cmake -S . -B "$noavx512" -DCMAKE_BUILD_TYPE=Release -DVORDAXIL_TESTS=OFF -DVORDAXIL_SCAN_AVX512=OFF >/dev/null
cmake --build "$noavx512" -j"$jobs" --target vordaxil >"$noavx512/build.log" 2>&1 ||
  { cat "$noavx512/build.log"; echo "bench: the build without AVX-512 failed"; exit 1; }

baseline_exe=
if [ "${1:-}" = "--baseline-exe" ]; then
  baseline_exe=$2
  shift 2
fi
if [ -z "$baseline_exe" ]; then
  commit=$(git rev-parse --short "${BASELINE:-4f4f66c}")
  base=$(build_root)/bench-baseline-$commit
  if [ ! -x "$base/build/vordaxil" ]; then
    tree=$(mktemp -d)
    trap 'git worktree remove --force "$tree/src" >/dev/null 2>&1 || true; rm -rf "$tree"' EXIT
    git worktree add --detach "$tree/src" "$commit" >/dev/null 2>&1
    cmake -S "$tree/src" -B "$base/build" -DCMAKE_BUILD_TYPE=Release -DVORDAXIL_TESTS=OFF >/dev/null
    cmake --build "$base/build" -j"$jobs" --target vordaxil >"$base/build.log" 2>&1 ||
      { cat "$base/build.log"; echo "bench: the baseline's build failed"; exit 1; }
  fi
  baseline_exe=$base/build/vordaxil
fi

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== the whole run against cat FILE > /dev/null =="
"$dir/bench/speed_bench" --dir "$dir/data" --baseline "$baseline_exe" --narrower "$noavx512/vordaxil" --big 2147 "$@"
echo
echo "== the scan and conversion alone, recording in memory =="
"$dir/bench/scan_bench" --benchmark_min_time=0.3
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
