#!/usr/bin/env bash
# play-on-emulated-pc.sh FILE.VOC OUT.WAV
#
# Builds in BUILD_ROOT/play (see scripts/deps.sh), outside the checkout.
#
# Plays a recording through the card library on QEMU's emulated PC with a
# Sound Blaster 16 and writes what the card played as OUT.WAV (8-bit
# stereo at the card's rate). Builds what it needs first, and installs
# cmake, g++, g++-multilib and qemu-system-x86 from Debian when missing.
#
# The converter's VOC reader loads the samples and the rate on the host
# (vocmodule); vocplay, booted as a multiboot kernel, gets them as a boot
# module and streams them with SB_PlayAIDMA.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 FILE.VOC OUT.WAV" >&2
  exit 2
fi
voc=$(realpath -e -- "$1")
out=$(realpath -m -- "$2")
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake:cmake g++:g++ make:make qemu-system-i386:qemu-system-x86
need_i486_compiler

build=$(build_root)/play
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDAXIL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vocmodule >/dev/null
if ! cmake --build "$build" -j"$(nproc)" --target pc_programs >"$build/pc_programs.log" 2>&1; then
  if grep -q "No rule to make target" "$build/pc_programs.log"; then
    echo "no compiler here makes 32-bit freestanding code for the emulated PC (g++-multilib is for x86-64 Debian)" >&2
  else
    cat "$build/pc_programs.log" >&2
  fi
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/sb/vocmodule" "$voc" "$work/recording.module" | tee "$work/vocmodule.txt"
rate=$(sed -n 's/^vocmodule: [0-9]* samples at \([0-9]*\) Hz.*/\1/p' "$work/vocmodule.txt")
samples=$(sed -n 's/^vocmodule: \([0-9]*\) samples at.*/\1/p' "$work/vocmodule.txt")
if [ -z "$rate" ] || [ "${samples:-0}" -eq 0 ] || [ "$rate" -le 0 ]; then
  echo "$1 holds no samples to play" >&2
  exit 1
fi

# The card plays the library's time constant at 1000000 / (256 - TC) Hz,
# which QEMU rounds and caps at 45000 Hz; captured at that rate, the left
# channel is a byte copy of what the card was given.
tc=$(( (256 - 1000000 / rate) & 255 ))
[ "$tc" -lt 256 ] && [ "$tc" -ge 0 ]
card_rate=$(( (2 * 1000000 / (256 - tc) + 1) / 2 ))
[ "$card_rate" -le 45000 ] || card_rate=45000

echo
echo "booting vocplay on QEMU's PC with a Sound Blaster 16 (capture at $card_rate Hz)"
set +e
qemu-system-i386 -machine pc -m 32 -nodefaults -display none -monitor none -no-reboot \
  -serial stdio -icount shift=3,sleep=off \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$build/sb/i486/vocplay.elf" -append "BLASTER=A220 I5 D1" \
  -initrd "$work/recording.module" \
  -device sb16,audiodev=snd0 \
  -audiodev "wav,id=snd0,path=$work/card.wav,out.frequency=$card_rate,out.channels=2,out.format=u8" \
  2>"$work/qemu.log"
status=$?
set -e
# isa-debug-exit ends QEMU with (status << 1) | 1: 1 is vocplay's success.
if [ "$status" -ne 1 ]; then
  echo "vocplay did not finish (QEMU exit status $status)" >&2
  cat "$work/qemu.log" >&2
  exit 1
fi
mv -f "$work/card.wav" "$out"
echo "wrote $2 ($(stat -c %s "$out") bytes)"
