// Byte strings for the tests' files, and the project's little-endian helpers
// (littleendian.h) for them. The helpers' own bytes are pinned by kit_tests
// against the formats' literal bytes, so that a wrong byte order cannot pass
// by agreeing with itself.
#pragma once

#include <cstdint>
#include <string>

#include "littleendian.h"

namespace kit {

using Bytes = std::string;  // file contents, byte for byte

using ::ReadLE;

// The low `width` bytes of `v`, least significant first.
inline Bytes LE(uint32_t v, int width) {
  Bytes b;
  PutLE(b, v, width);
  return b;
}

}  // namespace kit
