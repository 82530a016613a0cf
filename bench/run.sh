#!/usr/bin/env bash
# The benchmarks in one command. Builds a Release tree in bench/ under the
# scripts' build root (see scripts/deps.sh; installing cmake, g++ and Google
# Benchmark from Debian where missing) and runs
#   speed_bench  the whole run against `cat FILE > /dev/null`, on one, two
#                and all processors, on recordings of about 10, 40 and 160 MB
#                that it writes into that tree's data/ once;
#   scan_bench   the scan and conversion alone, in samples per second, for
#                the reference loop and each kernel the processor runs.
#
#   bench/run.sh [SPEED_BENCH-OPTION...]   e.g. --runs 15 or --sizes 10,40
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake:cmake g++:g++ make:make /usr/include/benchmark/benchmark.h:libbenchmark-dev

dir=$(build_root)/bench
mkdir -p "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVORDAXIL_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target vordaxil speed_bench scan_bench >"$dir/build.log" 2>&1 ||
  { cat "$dir/build.log"; echo "bench: build failed"; exit 1; }

echo "== the whole run against cat FILE > /dev/null =="
"$dir/bench/speed_bench" --dir "$dir/data" "$@"
echo
echo "== the scan and conversion alone, recording in memory =="
"$dir/bench/scan_bench" --benchmark_min_time=0.3
