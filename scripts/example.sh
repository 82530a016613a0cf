#!/usr/bin/env bash
# Builds the converter and the TAP decoder, converts the bundled recording
# (examples/demo.voc: a small BASIC program saved to a C64 cassette) and reads
# the program back out of the TAP the converter wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
need_packages cmake:cmake g++:g++ make:make
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDAXIL_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target vordaxil tapdecode >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cp examples/demo.voc "$out/"
cd "$out"

echo "\$ vordaxil demo.voc"
"$root/build/vordaxil" demo.voc
echo
echo "demo.TAP: $(stat -c %s demo.TAP) bytes"
echo
echo "\$ tapdecode demo.TAP demo.prg"
"$root/build/tools/tapdecode" demo.TAP demo.prg
if cmp -s demo.prg "$root/examples/demo.prg"; then
  echo "demo.prg is byte for byte examples/demo.prg, the program examples/demo.bas lists"
else
  echo "demo.prg differs from examples/demo.prg"
  exit 1
fi
