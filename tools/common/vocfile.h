// Writing Creative Voice Files: the 26-byte header and the blocks, each a
// type byte, a 24-bit little-endian body length and the body. Shared by the
// tape synthesizer, tapeprep, the benchmarks and the test kit, so that one
// writer makes every VOC file the project writes.
#pragma once

#include <cstdint>
#include <string>

#include "vocblocks.h"  // the block types, shared with the converter's reader

namespace vocfile {

using Bytes = std::string;  // file contents, byte for byte

constexpr uint32_t kMaxBody = 0xFFFFFF;  // a block length is 24 bits


Bytes Header();  // signature, 0x1A, first block at 26, version 1.10, its check word
// Type, the body's length (its low 24 bits, as a length past the limit wraps), body.
Bytes Block(uint8_t type, const Bytes& body);
Bytes Sound1(uint8_t time_constant, const Bytes& samples);  // packing 0: 8-bit
Bytes Sound2(const Bytes& samples);
Bytes Sound9(uint32_t rate, const Bytes& samples);          // 8 bits, mono, 8-bit unsigned PCM
Bytes Silence(uint16_t length, uint8_t time_constant);
Bytes Terminator();                                         // type 0 and its three length bytes

// The time constant nearest to `rate`: 256 - 1000000 / rate, rounded.
uint8_t TimeConstant(int rate);

// A whole file of 8-bit unsigned mono samples: the header, one sound block
// of `type` 1 or 9, as many continuation blocks as the 24-bit length needs,
// and a terminator.
Bytes Recording(const Bytes& samples, int rate, int type);

}  // namespace vocfile
