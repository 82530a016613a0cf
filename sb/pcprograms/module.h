// The recording as vocplay receives it: a boot module (QEMU's -initrd)
// that the host writes from what the converter's VOC reader loaded, so that
// the program on the emulated PC parses no VOC file of its own.
//
//   offset 0   8 bytes  kModuleMagic
//   offset 8   4 bytes  sampling rate in Hz, little-endian
//   offset 12  4 bytes  number of samples, little-endian
//   offset 16           the samples, 8-bit unsigned
#pragma once

#include <cstdint>

#include "littleendian.h"

namespace vocmodule {

constexpr char kModuleMagic[8] = {'V', 'X', 'S', 'A', 'M', 'P', 'L', '1'};
constexpr uint32_t kMagicBytes = sizeof kModuleMagic;
constexpr uint32_t kRateOffset = 8;
constexpr uint32_t kCountOffset = 12;
constexpr uint32_t kHeaderBytes = 16;

inline void WriteHeader(uint8_t* header, uint32_t rate, uint32_t count) {
  for (uint32_t i = 0; i < kMagicBytes; ++i) header[i] = static_cast<uint8_t>(kModuleMagic[i]);
  PutLE(header + kRateOffset, rate, 4);
  PutLE(header + kCountOffset, count, 4);
}

// Checks a module of `size` bytes at `data`: the magic, and that the samples
// it announces are all there. Fills `rate`, `count` and `samples`.
inline bool ReadHeader(const uint8_t* data, uint32_t size, uint32_t* rate, uint32_t* count,
                       const uint8_t** samples) {
  if (size < kHeaderBytes) return false;
  for (uint32_t i = 0; i < kMagicBytes; ++i)
    if (data[i] != static_cast<uint8_t>(kModuleMagic[i])) return false;
  *rate = GetLE(data + kRateOffset, 4);
  *count = GetLE(data + kCountOffset, 4);
  if (*count > size - kHeaderBytes) return false;
  *samples = data + kHeaderBytes;
  return true;
}

}  // namespace vocmodule
