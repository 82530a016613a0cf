// Little-endian fields, as the tests spell them: their own, so that a wrong
// byte order in the code under test cannot agree with itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kit {

using Bytes = std::string;  // file contents, byte for byte

// The low `width` bytes of `v`, least significant first.
inline Bytes LE(uint32_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

// The `width`-byte little-endian number at offset `at` of `b`; the bytes
// must be there.
inline uint32_t ReadLE(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b.at(at + i))) << (8 * i);
  return v;
}

}  // namespace kit
