#!/usr/bin/env bash
# Measures which damaged recordings still come back: for each kind of damage
# it records a few random programs with tapesynth, converts each recording
# with vordaxil, decodes the TAP with tapdecode and counts the programs that
# come back byte for byte. Prints a Markdown table.
#   tools/degradation.sh [BUILD_DIR] [TRIALS]
# BUILD_DIR (default: the example's, BUILD_ROOT/example, see scripts/deps.sh)
# is configured and built as needed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake:cmake g++:g++ make:make sox:sox ffmpeg:ffmpeg
build=${1:-$(build_root)/example}
trials=${2:-10}
mkdir -p "$build"
build=$(cd "$build" && pwd)
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DVORDAXIL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vordaxil tapesynth tapdecode >/dev/null
synth=$build/tools/tapesynth
decode=$build/tools/tapdecode
vordaxil=$build/vordaxil

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=1024

# program SEED: a PRG loaded at $0801 of $size bytes drawn from SEED.
program() {
  RANDOM=$1
  local i b hex='\x01\x08'
  for ((i = 0; i < size; ++i)); do
    printf -v b '\\x%02x' $((RANDOM % 256))
    hex+=$b
  done
  printf '%b' "$hex"
}

# trial SEED SYNTH-OPTIONS [COMMAND]: records a program, runs COMMAND (on
# tape.wav and tape.voc in the trial's folder) when given, converts and
# decodes; prints ok, ok-repaired, header, none or wrong.
trial() {
  local seed=$1 opts=$2 cmd=${3:-}
  local d=$work/$seed
  rm -rf "$d" && mkdir -p "$d"
  program "$seed" >"$d/in.prg"
  # shellcheck disable=SC2086
  "$synth" "$d/in.prg" --seed "$seed" $opts --wav "$d/tape.wav" --voc "$d/tape.voc" >/dev/null
  [ -z "$cmd" ] || (cd "$d" && eval "$cmd") >/dev/null 2>&1
  "$vordaxil" "$d/tape.voc" "$d/out.tap" >/dev/null
  local out
  out=$("$decode" "$d/out.tap" "$d/out.prg" || true)
  if [ -f "$d/out.prg" ] && cmp -s "$d/in.prg" "$d/out.prg"; then
    case $out in
      *"Data block (first copy)"*) echo ok ;;
      *) echo ok-repaired ;;
    esac
  elif [ -f "$d/out.prg" ]; then
    echo wrong
  else
    case $out in *"Header block"*) echo header ;; *) echo none ;; esac
  fi
}

# row LABEL SYNTH-OPTIONS [COMMAND]
row() {
  local label=$1 opts=$2 cmd=${3:-}
  local ok=0 repaired=0 header=0 none=0 wrong=0 r s
  for s in $(seq 1 "$trials"); do
    r=$(trial "$s" "$opts" "$cmd")
    case $r in
      ok) ok=$((ok + 1)) ;;
      ok-repaired) ok=$((ok + 1)); repaired=$((repaired + 1)) ;;
      header) header=$((header + 1)) ;;
      wrong) wrong=$((wrong + 1)) ;;
      *) none=$((none + 1)) ;;
    esac
  done
  local note=""
  [ $repaired -eq 0 ] || note="$note; $repaired repaired from the repeat"
  [ $header -eq 0 ] || note="$note; $header with the header only"
  [ $none -eq 0 ] || note="$note; $none with nothing read"
  [ $wrong -eq 0 ] || note="$note; $wrong with WRONG bytes"
  note=${note#; }
  printf '| %s | %d/%d | %s |\n' "$label" "$ok" "$trials" "$note"
}

# Effects through sox. -D: no dither; sox dithers whenever it changes the
# samples, and dither is noise in the lead-in silence (see the dither row).
sox_fx() { echo "sox -D tape.wav -e unsigned-integer -b 8 tape.voc $*"; }

echo "Each row: $trials random programs of $size bytes, 44100 Hz, half-sine waves of"
echo "level 100 around 128, a 0.25 s lead-in of silence, unless the row says otherwise."
echo
echo "| recording | decoded | failures |"
echo "|---|---|---|"
pad=$(sox_fx pad 0.01)
row "clean" ""
row "clean, square waves" "--shape square"
for n in 1 2 4 8 16; do row "noise sigma $n" "--noise $n"; done
for n in 1 2 4 8 16; do row "noise sigma $n, silence put in front (sox -D ... pad 0.01)" "--noise $n" "$pad"; done
for n in 8 16 32 48; do row "noise sigma $n, square waves, silence put in front" "--noise $n --shape square" "$pad"; done
row "sox with its default dither (vol 0.99)" "" "sox tape.wav -e unsigned-integer -b 8 tape.voc vol 0.99"
row "sox -D, no dither (vol 0.99)" "" "$(sox_fx vol 0.99)"
for f in 8000 4000 3000 2000 1500 1000 700 500; do row "low-pass $f Hz (sox lowpass $f)" "" "$(sox_fx lowpass $f)"; done
for o in 1 20 60 -1 -20 -60; do row "DC offset $o" "--dc $o"; done
row "DC offset -20, silence put in front" "--dc -20" "$pad"
row "inverted polarity" "--invert"
row "inverted polarity, put right with sox -D ... vol -1" "--invert" "$(sox_fx vol -1)"
row "inverted polarity, noise sigma 4, sox -D ... vol -1 pad 0.01" "--invert --noise 4" "$(sox_fx vol -1 pad 0.01)"
row "inverted polarity, noise sigma 4, ffmpeg -af 'aeval=-val(0),adelay=10'" "--invert --noise 4" \
  "ffmpeg -nostdin -y -i tape.wav -af 'aeval=-val(0),adelay=10' -c:a pcm_u8 tape.voc"
row "level 1 (samples 127 to 129)" "--level 1"
for r in 8000 11025 16000 22050 32000 48000; do row "$r Hz" "--rate $r"; done
for r in 8000 11025 16000; do row "$r Hz, square waves" "--rate $r --shape square"; done
