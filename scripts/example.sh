#!/usr/bin/env bash
# Builds the converter and converts the bundled recording, a pilot tone as a
# C64 cassette starts with, then shows the start of the TAP it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake:cmake g++:g++ make:make
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDAXIL_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target vordaxil >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cp examples/pilot.voc "$out/"
(cd "$out" && "$OLDPWD/build/vordaxil" pilot.voc)
echo
echo "pilot.TAP: $(stat -c %s "$out/pilot.TAP") bytes; header, data length and the first waves:"
od -A d -t x1 -N 36 "$out/pilot.TAP"
