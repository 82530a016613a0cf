// The TAP image as the tests expect it, spelled out here: the 12 bytes
// "C64-TAPE-RAW", the version byte 0, three reserved bytes of 0, the data
// length as 32-bit little-endian at offset 16, and the data from offset 20.
#pragma once

#include <cstdint>
#include <string>

#include "le.h"

namespace kit {

constexpr size_t kTapData = 20;  // offset of the first data byte

Bytes TapHeader();             // the 16 bytes in front of the length
Bytes Tap(const Bytes& data);  // the whole file for these data bytes

// The data bytes of the TAP for `samples` at `rate` Hz, worked out exactly in
// 64-bit integers: runs of samples on one side of 128 are half-waves of
// floor(run * 985248 / (8 * rate)) units, paired from the first sample (an
// odd last one alone); a pair of 256 units or more is written as 0.
Bytes TapData(const Bytes& samples, int32_t rate);

// What is wrong with `file` as a TAP image of version 0, or "" when it is
// one: the header exact, the size 20 plus its length field.
std::string TapProblem(const Bytes& file);
// The length field at offset 16; the file must have 20 bytes.
uint32_t TapLength(const Bytes& file);

}  // namespace kit
