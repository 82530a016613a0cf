// VOC files for the tests: built with the project's one VOC writer
// (tools/common/vocfile), and read back with a block walk of the tests' own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "le.h"

namespace kit {

Bytes VocHeader();                                      // 26 bytes, version 1.10
Bytes Block(unsigned char type, const Bytes& body);     // type, 24-bit length, body
Bytes Sound1(unsigned char tc, const Bytes& samples);   // type 1 with packing 0
Bytes Sound2(const Bytes& samples);                     // type 2 continuation
Bytes Sound9(int32_t rate, const Bytes& samples);       // type 9, 8-bit mono
Bytes Silence(uint32_t length);                         // type 3, time constant 0xA5
Bytes Terminator();                                     // type 0 with its length bytes
Bytes Samples(std::initializer_list<int> values);
// The whole file the tape synthesizer writes for these samples.
Bytes VocRecording(const Bytes& samples, int rate, int type);

// The blocks of a VOC file from offset 26 up to a terminator or the end:
// type and body length of each, in order.
struct BlockInFile {
  int type;
  uint32_t length;
  size_t body;  // offset of the body in the file
};
std::vector<BlockInFile> VocBlocks(const Bytes& voc);

}  // namespace kit
