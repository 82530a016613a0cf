#!/usr/bin/env bash
# Builds the converter and the TAP decoder, converts the bundled recording
# (examples/demo.voc: a small BASIC program saved to a C64 cassette) and reads
# the program back out of the TAP the converter wrote.
#   scripts/example.sh [BUILD_DIR]
# BUILD_DIR defaults to BUILD_ROOT/example (see scripts/deps.sh); the tools
# are in its tools/ folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
need_packages cmake:cmake g++:g++ make:make
build=${1:-$(build_root)/example}
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDAXIL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vordaxil tapdecode >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cp examples/demo.voc "$out/"
cd "$out"

echo "\$ vordaxil demo.voc"
"$build/vordaxil" demo.voc
echo
echo "demo.TAP: $(stat -c %s demo.TAP) bytes"
echo
echo "\$ tapdecode demo.TAP demo.prg"
"$build/tools/tapdecode" demo.TAP demo.prg
if cmp -s demo.prg "$root/examples/demo.prg"; then
  echo "demo.prg is byte for byte examples/demo.prg, the program examples/demo.bas lists"
else
  echo "demo.prg differs from examples/demo.prg"
  exit 1
fi
echo "(built in $build)"
