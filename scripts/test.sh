#!/usr/bin/env bash
# Builds everything and runs every test twice: under AddressSanitizer and
# UndefinedBehaviorSanitizer, then in the plain build. In CI (CI=true) it
# then runs the timed fuzz run, ctest's label "fuzz". Installs what the
# build and the tests need from Debian when it is missing.
#   scripts/test.sh [BUILD_ROOT]
# The two builds go to BUILD_ROOT/test-san and BUILD_ROOT/test (by default
# under the folder that scripts/deps.sh names, outside the checkout).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_package_list scripts/test-packages.txt
need_i486_compiler

broot=${1:-$(build_root)}
jobs=$(nproc)
status=0
build() {  # build DIR CMAKE-ARGS...
  local dir=$1; shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" "$@" >"$dir/configure.log" 2>&1 &&
    cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 ||
    { cat "$dir/configure.log" "$dir/build.log"; echo "build in $dir failed"; exit 1; }
}
echo "build folders: $broot"

echo "== sanitizer build (ASan, UBSan) =="
build "$broot/test-san" -DCMAKE_BUILD_TYPE=Debug -DVORDAXIL_SANITIZE=ON -DVORDAXIL_TESTS=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$broot/test-san" --output-on-failure -j"$jobs" || status=1

echo "== plain build =="
build "$broot/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDAXIL_TESTS=ON
ctest --test-dir "$broot/test" --output-on-failure -j"$jobs" || status=1

if [ "${CI:-}" = true ]; then
  echo "== fuzzing (CI) =="
  ctest --test-dir "$broot/test" --output-on-failure -C fuzz -L fuzz || status=1
fi
exit $status
