#!/usr/bin/env bash
# Makes the bundled example from its BASIC listing: demo.bas is tokenised
# into demo.prg, and demo.prg recorded as a cassette into demo.voc.
#   examples/make-demo.sh BUILD_DIR [OUT_DIR]
# BUILD_DIR holds the built tools (tools/basic2prg, tools/tapesynth); OUT_DIR
# is where the two files go, examples/ itself by default. A test checks that
# the committed files are what this script makes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
out=${2:-$here}
"$build/tools/basic2prg" "$here/demo.bas" "$out/demo.prg"
"$build/tools/tapesynth" "$out/demo.prg" --name "VORDAXIL DEMO" --rate 22050 --voc "$out/demo.voc"
