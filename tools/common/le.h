// Little-endian fields of the tape tools' file formats (VOC, WAV, TAP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tapetools {

// Appends the low `width` bytes of `v`, least significant first.
inline void PutLE(std::string& b, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The `width`-byte little-endian number at `p`.
inline uint32_t GetLE(const unsigned char* p, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace tapetools
