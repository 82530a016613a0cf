#include "seeds.h"

#include "voc.h"

using namespace kit;

namespace {

// A few waves of a tape signal: half-waves of 3, 3, 2 and 1 samples.
Bytes Tone() { return Samples({200, 200, 200, 50, 50, 50, 200, 200, 50}); }

// Alternating single samples: one data byte for every two, enough of them
// for more than one 16384-byte chunk of the staging buffer.
Bytes Alternating(int waves) {
  Bytes s;
  for (int i = 0; i < waves; ++i) s += Samples({0x10, 0xF0});
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Seeds() {
  const Bytes H = VocHeader();
  return {
      {"type1.voc", H + Sound1(233, Tone()) + Terminator()},
      {"type9.voc", H + Sound9(44100, Tone()) + Terminator()},
      {"two-sound-blocks.voc", H + Sound1(211, Tone()) + Sound9(22050, Tone()) + Terminator()},
      {"continuation.voc", H + Sound9(44100, Tone()) + Sound2(Tone())},
      {"silence.voc", H + Sound9(22050, Tone()) + Silence(4000) + Sound2(Tone()) + Terminator()},
      {"skipped-blocks.voc", H + Block(5, Bytes("note\0", 5)) + Block(4, LE(1, 2)) + Block(6, LE(3, 2)) +
                                 Sound1(166, Tone()) + Block(7, "") + Block(8, LE(0xA0A0, 2) + Bytes(2, '\0')) +
                                 Block(10, "xy") + Sound2(Tone()) + Terminator()},
      {"cut-off.voc", (H + Sound9(44100, Tone() + Tone())).substr(0, 26 + 16 + 13)},
      {"empty-recording.voc", H + Bytes(2, '\0')},
      {"two-chunks.voc", H + Sound9(44100, Alternating(16384 + 5))},
      {"slowest-rate.voc", H + Sound9(1, Bytes(17438, '\x20') + "\xE0\x20")},
  };
}
