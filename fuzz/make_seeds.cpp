// Writes the fuzzer's seed corpus: small well-formed VOC files, one for each
// way the loader can walk a file, so that mutation starts from inputs that
// reach every block type, the conversion and the staging-buffer flushes.
//   make_seeds DIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

Bytes Le(uint32_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b += (char)((v >> (8 * i)) & 0xFF);
  return b;
}

// Signature, 0x1A, first-block offset 26, version 1.10 and its check word.
Bytes Header() { return Bytes("Creative Voice File\x1A", 20) + Le(26, 2) + Le(0x010A, 2) + Le(0x1129, 2); }

Bytes Block(unsigned char type, const Bytes& body) {
  return Bytes(1, (char)type) + Le((uint32_t)body.size(), 3) + body;
}

Bytes Sound1(unsigned char tc, const Bytes& s) { return Block(1, Bytes{(char)tc, '\0'} + s); }
Bytes Sound2(const Bytes& s) { return Block(2, s); }
Bytes Sound9(uint32_t rate, const Bytes& s) {
  return Block(9, Le(rate, 4) + Bytes("\x08\x01\x00\x00\x00\x00\x00\x00", 8) + s);
}
Bytes Silence(uint16_t samples, unsigned char tc) { return Block(3, Le(samples, 2) + (char)tc); }
Bytes Terminator() { return Bytes(4, '\0'); }

// A few waves of a tape signal: half-waves of 3, 3, 2 and 1 samples.
Bytes Tone() { return Bytes("\xC8\xC8\xC8\x32\x32\x32\xC8\xC8\x32", 9); }

// Alternating single samples: one data byte for every two, enough of them
// for more than one 16384-byte chunk of the staging buffer.
Bytes Alternating(int waves) {
  Bytes s;
  for (int i = 0; i < waves; ++i) s += "\x10\xF0";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const Bytes H = Header();
  const std::vector<std::pair<const char*, Bytes>> seeds = {
      {"type1.voc", H + Sound1(233, Tone()) + Terminator()},
      {"type9.voc", H + Sound9(44100, Tone()) + Terminator()},
      {"two-sound-blocks.voc", H + Sound1(211, Tone()) + Sound9(22050, Tone()) + Terminator()},
      {"continuation.voc", H + Sound9(44100, Tone()) + Sound2(Tone())},
      {"silence.voc", H + Sound9(22050, Tone()) + Silence(4000, 211) + Sound2(Tone()) + Terminator()},
      {"skipped-blocks.voc", H + Block(5, Bytes("note\0", 5)) + Block(4, Le(1, 2)) + Block(6, Le(3, 2)) +
                                 Sound1(166, Tone()) + Block(7, "") + Block(8, Le(0xA0A0, 2) + "\0\0") +
                                 Block(10, "xy") + Sound2(Tone()) + Terminator()},
      {"cut-off.voc", (H + Sound9(44100, Tone() + Tone())).substr(0, 26 + 16 + 13)},
      {"empty-recording.voc", H + Bytes(2, '\0')},
      {"two-chunks.voc", H + Sound9(44100, Alternating(16384 + 5))},
      {"slowest-rate.voc", H + Sound9(1, Bytes(17438, '\x20') + "\xE0\x20")},
  };
  for (const auto& [name, bytes] : seeds) {
    std::string path = std::string(argv[1]) + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
      perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
