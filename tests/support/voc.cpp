/*
 * Fixtures are passed on to the vocfile writer, while VocBlocks walks the finished bytes by
 * itself, so a test can compare the writer's blocks with an independent reading.
 */
#include "voc.h"

#include "common/vocfile.h"

namespace kit {

Bytes VocHeader() { return vocfile::Header(); }
Bytes Block(unsigned char type, const Bytes& body) { return vocfile::Block(type, body); }
Bytes Sound1(unsigned char tc, const Bytes& samples) { return vocfile::Sound1(tc, samples); }
Bytes Sound2(const Bytes& samples) { return vocfile::Sound2(samples); }
Bytes Sound9(int32_t rate, const Bytes& samples) {
  return vocfile::Sound9(static_cast<uint32_t>(rate), samples);
}
Bytes Silence(uint32_t length) { return vocfile::Silence(static_cast<uint16_t>(length), 0xA5); }
Bytes Terminator() { return vocfile::Terminator(); }
Bytes VocRecording(const Bytes& samples, int rate, int type) {
  return vocfile::Recording(samples, rate, type);
}

Bytes Samples(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b += static_cast<char>(static_cast<unsigned char>(v));
  return b;
}

std::vector<BlockInFile> VocBlocks(const Bytes& voc) {
  std::vector<BlockInFile> blocks;
  size_t p = 26;  // the first block follows the 26-byte header
  // A block needs four bytes for its type and length; fewer left over end the walk, as a
  // terminator does.
  while (p + 4 <= voc.size() && voc[p] != 0) {
    const uint32_t length = ReadLE(voc, p + 1, 3);
    blocks.push_back({static_cast<unsigned char>(voc[p]), length, p + 4});
    // A length that runs past the end still leaves its block listed, and then stops the loop.
    p += 4 + length;
  }
  return blocks;
}

}  // namespace kit
