#!/usr/bin/env bash
# Builds everything and runs every test twice: under AddressSanitizer and
# UndefinedBehaviorSanitizer, then in the plain build. Installs what the
# build and the tests need from Debian when it is missing.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_package_list scripts/test-packages.txt
need_i486_compiler

jobs=$(nproc)
status=0
build() {  # build DIR CMAKE-ARGS...
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log"; echo "build in $dir failed"; exit 1; }
}

echo "== sanitizer build (ASan, UBSan) =="
build build-san -DCMAKE_BUILD_TYPE=Debug -DVORDAXIL_SANITIZE=ON -DVORDAXIL_TESTS=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-san --output-on-failure -j"$jobs" || status=1

echo "== plain build =="
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDAXIL_TESTS=ON
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
exit $status
