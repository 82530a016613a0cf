#!/usr/bin/env bash
# Builds everything and runs every test twice: under AddressSanitizer and
# UndefinedBehaviorSanitizer, then in the plain build. In CI (CI=true) it
# then runs the timed fuzz run, ctest's label "fuzz". Installs what the
# build and the tests need from Debian when it is missing.
#   scripts/test.sh [BUILD_ROOT]
# The two builds go to BUILD_ROOT/test-san and BUILD_ROOT/test (by default
# under the folder that scripts/deps.sh names, outside the checkout).
#
# It ends with the list of the tests that were skipped, each with the reason
# it gave. A test that skips for want of a Debian package names it as
# "(Debian package PKG)"; in CI such a skip fails the run unless apt has no
# candidate for PKG on this architecture. Other skips (no root, no mount
# namespace) are listed with their reason and do not fail the run.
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

skips=$(mktemp)
trap 'rm -f "$skips"' EXIT

# run_ctest WHAT DIR CTEST-ARGS...: runs ctest in the build folder DIR, and
# adds the tests it did not run to $skips as lines "WHAT<tab>TEST<tab>REASON",
# the reason taken from each test's own output in ctest's log: a line
# "SKIP: ..." or "SKIPPED: ...", or the message under GoogleTest's
# "FILE:LINE: Skipped".
run_ctest() {
  local what=$1 dir=$2 out result
  shift 2
  out=$dir/ctest-output.txt
  ctest --test-dir "$dir" "$@" 2>&1 | tee "$out"
  result=${PIPESTATUS[0]}
  awk -v what="$what" '
    FNR == 1 { file++ }
    file == 1 && /^The following tests did not run:/ { listed = 1; next }
    file == 1 && listed && match($0, /^[ \t]+[0-9]+ - .* \([^()]*\)$/) {
      line = $0
      sub(/^[ \t]+[0-9]+ - /, "", line)
      kind = line; sub(/.* \(/, "", kind); sub(/\)$/, "", kind)
      sub(/ \([^()]*\)$/, "", line)
      kinds[line] = kind; order[++n] = line
      next
    }
    file == 1 { listed = 0; next }
    /^[0-9]+\/[0-9]+ Testing: / {
      name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
      current = (name in kinds) ? name : ""
      output = 0; gtest = 0
      next
    }
    current == "" { next }
    /^Output:$/ { output = 1; getline; next }
    /^<end of output>$/ { output = 0; current = ""; next }
    !output { next }
    /^\[  SKIPPED \]/ { gtest = 0; next }
    gtest && $0 != "" { reason[current] = reason[current] (reason[current] == "" ? "" : "; ") $0; next }
    /: Skipped$/ { gtest = 1; next }
    /^SKIP(PED)?: / {
      line = $0; sub(/^SKIP(PED)?: /, "", line)
      reason[current] = reason[current] (reason[current] == "" ? "" : "; ") line
    }
    END {
      for (i = 1; i <= n; i++) {
        t = order[i]
        r = reason[t]
        if (kinds[t] != "Skipped") r = kinds[t] (r == "" ? "" : ": " r)
        if (r == "") r = "(the test gave no reason)"
        printf "%s\t%s\t%s\n", what, t, r
      }
    }' "$out" "$dir/Testing/Temporary/LastTest.log" >>"$skips"
  return "$result"
}

echo "build folders: $broot"

echo "== sanitizer build (ASan, UBSan) =="
build "$broot/test-san" -DCMAKE_BUILD_TYPE=Debug -DVORDAXIL_SANITIZE=ON -DVORDAXIL_TESTS=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest "sanitizer build" "$broot/test-san" --output-on-failure -j"$jobs" || status=1

echo "== plain build =="
build "$broot/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDAXIL_TESTS=ON
run_ctest "plain build" "$broot/test" --output-on-failure -j"$jobs" || status=1

if [ "${CI:-}" = true ]; then
  echo "== fuzzing (CI) =="
  run_ctest "fuzzing" "$broot/test" --output-on-failure -C fuzz -L fuzz || status=1
fi

# The skipped tests, and for each package they name whether apt has it here.
echo
if [ ! -s "$skips" ]; then
  echo "== skipped tests: none =="
  exit $status
fi
echo "== skipped tests =="
awk -F'\t' '{ printf "%s: %s: %s\n", $1, $2, $3 }' "$skips"
arch=$(dpkg --print-architecture 2>/dev/null || uname -m)
lists_known() { compgen -G "/var/lib/apt/lists/*Packages*" >/dev/null; }
lists_known || apt_update >/dev/null 2>&1 || true
for pkg in $(grep -o 'Debian package [a-z0-9][a-z0-9+.-]*' "$skips" | sed 's/^Debian package //; s/\.*$//' | sort -u); do
  n=$(grep -cF "Debian package $pkg" "$skips")
  if ! lists_known; then
    echo "$pkg ($n skipped): cannot tell whether apt has it, no package lists here"
    [ "${CI:-}" = true ] && status=1
  elif version=$(installed_version "$pkg") && [ -n "$version" ]; then
    echo "$pkg ($n skipped): $version is installed, but the tests did not find what they need of it"
    [ "${CI:-}" = true ] && status=1
  elif version=$(apt_candidate "$pkg") && [ -n "$version" ]; then
    echo "$pkg ($n skipped): apt has $version for $arch: install it"
    [ "${CI:-}" = true ] && status=1
  else
    echo "$pkg ($n skipped): apt has no candidate for it on $arch"
  fi
done
if [ "${CI:-}" = true ] && [ $status -ne 0 ]; then
  echo "CI: failed (a failing test, or a test skipped for a package that apt has here)"
fi
exit $status
