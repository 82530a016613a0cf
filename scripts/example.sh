#!/usr/bin/env bash
# Builds the converter and the TAP decoder, converts the bundled recording
# (examples/demo.voc: a small BASIC program saved to a C64 cassette) and reads
# the program back out of the TAP the converter wrote. Where libsndfile is
# there (Debian: libsndfile1-dev), it builds tapeprep and the tape
# synthesizer too and goes the way of a sound card's recording: the demo
# program recorded as a card gives it (16-bit stereo WAV, inverted, with
# noise; made 16-bit stereo by sox where sox is there), then tapeprep,
# vordaxil and tapdecode, which also draws the tape's picture.
#   scripts/example.sh [BUILD_DIR]
# BUILD_DIR defaults to BUILD_ROOT/example (see scripts/deps.sh); the tools
# are in its tools/ folder, and the picture is left in it as card.svg.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
need_packages cmake:cmake g++:g++ make:make
build=${1:-$(build_root)/example}
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDAXIL_TESTS=OFF >/dev/null
# The configure step leaves tapeprep out where libsndfile is missing.
targets="vordaxil tapdecode"
if grep -q '^sndfile_FOUND:INTERNAL=1$' "$build/CMakeCache.txt"; then
  targets="$targets tapesynth tapeprep"
fi
# shellcheck disable=SC2086  # one word per target
cmake --build "$build" -j"$(nproc)" --target $targets >/dev/null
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

if [ ! -x "$build/tools/tapeprep" ]; then
  echo
  echo "(tapeprep is not built: libsndfile is missing, Debian package libsndfile1-dev)"
  echo "(built in $build)"
  exit 0
fi
# A recording as a sound card gives it: the demo program saved by the
# Kernal, inverted, with noise, at 44100 Hz; 16-bit stereo where sox is there.
echo
run() {  # prints the command line (programs by name, files as in the tree), then runs it
  local line="\$" arg
  for arg; do
    arg=${arg#"$build/tools/"}
    arg=${arg#"$build/"}
    arg=${arg#"$root/"}
    case $arg in *" "*) arg="\"$arg\"" ;; esac
    line="$line $arg"
  done
  echo "$line"
  "$@"
}
if command -v sox >/dev/null 2>&1; then
  run "$build/tools/tapesynth" "$root/examples/demo.prg" --name "VORDAXIL DEMO" --invert --noise 2 \
    --wav synth.wav
  run sox synth.wav -b 16 -e signed-integer -c 2 card.wav
else
  echo "(sox is not installed, Debian package sox: the recording stays 8-bit mono)"
  run "$build/tools/tapesynth" "$root/examples/demo.prg" --name "VORDAXIL DEMO" --invert --noise 2 \
    --wav card.wav
fi
echo
run "$build/tools/tapeprep" card.wav
echo
run "$build/vordaxil" card.voc
echo
run "$build/tools/tapdecode" --plot card.svg card.TAP card.prg
if ! cmp -s card.prg "$root/examples/demo.prg"; then
  echo "card.prg differs from examples/demo.prg"
  exit 1
fi
cp card.svg "$build/card.svg"
echo "card.prg is byte for byte examples/demo.prg"
echo "the tape's picture: $build/card.svg (open it in a web browser)"
echo "(built in $build)"
