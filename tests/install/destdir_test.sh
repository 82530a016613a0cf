#!/usr/bin/env bash
# Installs the build under DESTDIR with the prefix /usr, checks what landed
# where, converts small recordings with the installed converter and runs the
# examples of the tape tools' manual pages with the installed programs.
#   destdir_test.sh BUILD-DIR SOURCE-DIR SCRATCH-DIR MKVOC
# MKVOC is the test kit's VOC writer (tests/support/mkvoc).
. "$(dirname "$0")/common.sh"
build=$1 source=$2 scratch=$3 mkvoc=$4
need pkg-config:pkgconf
fresh "$scratch"
root=$scratch/root
usr=$root/usr

DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }

# Everything lands under DESTDIR and the prefix.
top=$(cd "$root" && ls -A)
[ "$top" = usr ] || fail "installed outside the prefix: $top"
while read -r f; do
  [ -f "$usr/$f" ] || fail "not installed: /usr/$f"
done < <(installed_files)
for p in $programs; do
  [ -x "$usr/$VORDAXIL_BINDIR/$p" ] || fail "the installed $p is not executable"
  gzip -dc "$usr/$VORDAXIL_MANDIR/man1/$p.1.gz" | cmp -s - "$source/doc/$p.1" ||
    fail "the installed manual page of $p differs from doc/$p.1"
done
for f in pilot.voc demo.voc demo.prg demo.bas; do
  cmp -s "$usr/$VORDAXIL_DOCDIR/examples/$f" "$source/examples/$f" ||
    fail "the installed example $f differs from examples/$f"
done
# An installed package configuration must not lead back into the source or
# build tree, which its users do not have.
if [ -d "$usr/$VORDAXIL_LIBDIR/cmake" ]; then
  leaks=$(grep -rlF "$source" "$usr/$VORDAXIL_LIBDIR/cmake" || true)
  [ -z "$leaks" ] || fail "installed files name the source tree: $leaks"
fi

# A recording of nine samples at 44100 Hz: half-waves of 3, 3, 2 and 1
# samples, worth 8, 8, 5 and 2 units, so two data bytes 0x10 and 0x07.
run=$scratch/run
mkdir -p "$run"
"$mkvoc" "$run/tape.voc" 44100 200 200 200 50 50 50 200 200 50 || fail "mkvoc failed"
printf '\nVORDAXIL v0.02b\n\nSampling Rate: 44100 Hz\nLoading File (55 bytes) ...\n%s\n%s\n' \
  'Actual RAW size of file in memory: 9 bytes' 'Creating .TAP file ...' >"$scratch/tape.out"
printf 'C64-TAPE-RAW\x00\x00\x00\x00\x02\x00\x00\x00\x10\x07' >"$scratch/tape.tap"

status=0
(cd "$run" && "$usr/$VORDAXIL_BINDIR/vordaxil" tape.voc >out 2>err) || status=$?
[ "$status" -eq 0 ] || fail "the installed vordaxil exited with $status: $(cat "$run/out")"
diff -u "$scratch/tape.out" "$run/out" || fail "unexpected output"
[ ! -s "$run/err" ] || fail "it printed on the error stream: $(cat "$run/err")"
cmp "$scratch/tape.tap" "$run/tape.TAP" || fail "tape.TAP differs from the expected image"
[ ! -e "$run/tape.TMP" ] || fail "the temporary file tape.TMP was left behind"

# The example of the manual page: the bundled pilot tone, converted from its
# installed place into the current folder.
status=0
(cd "$run" && "$usr/$VORDAXIL_BINDIR/vordaxil" "$usr/$VORDAXIL_DOCDIR/examples/pilot.voc" pilot.tap \
  >pilot.out) || status=$?
[ "$status" -eq 0 ] || fail "converting the installed example exited with $status: $(cat "$run/pilot.out")"
printf '\nVORDAXIL v0.02b\n\nSampling Rate: 43478 Hz\nLoading File (22083 bytes) ...\n%s\n%s\n' \
  'Actual RAW size of file in memory: 22050 bytes' 'Creating .TAP file ...' >"$scratch/pilot.out"
diff -u "$scratch/pilot.out" "$run/pilot.out" || fail "the example's output differs from the manual page"
size=$(stat -c %s "$run/pilot.tap")
[ "$size" -eq 1302 ] || fail "pilot.tap has $size bytes, not 1302"

# The examples of tapdecode(1) and tapesynth(1): the installed demo recording
# converted and decoded, and the installed demo program recorded, converted
# and decoded, each time giving the installed program back.
examples=$usr/$VORDAXIL_DOCDIR/examples
bin=$usr/$VORDAXIL_BINDIR
(cd "$run" && "$bin/vordaxil" "$examples/demo.voc" demo.tap >/dev/null &&
  "$bin/tapdecode" demo.tap >tapdecode.out) ||
  fail "the installed demo recording does not decode: $(cat "$run/tapdecode.out" 2>/dev/null)"
grep -qxF '  Name:          "VORDAXIL DEMO"' "$run/tapdecode.out" ||
  fail "tapdecode does not print the demo's header as tapdecode(1) shows it:
$(cat "$run/tapdecode.out")"
cmp "$run/demo.prg" "$examples/demo.prg" || fail "the decoded demo differs from the installed demo.prg"
mkdir "$run/synth"
(cd "$run/synth" && "$bin/tapesynth" "$examples/demo.prg" --voc demo.voc >tapesynth.out &&
  "$bin/vordaxil" demo.voc >/dev/null && "$bin/tapdecode" demo.TAP >/dev/null) ||
  fail "the recording tapesynth made of the installed demo does not decode"
grep -qxF 'tapesynth: "DEMO" $0801-$0871, 112 bytes' "$run/synth/tapesynth.out" ||
  fail "tapesynth does not print what tapesynth(1) shows: $(cat "$run/synth/tapesynth.out")"
cmp "$run/synth/demo.prg" "$examples/demo.prg" ||
  fail "the program read back from tapesynth's recording differs from the installed demo.prg"
echo "installed and converted: $(installed_files | wc -l) files checked"
