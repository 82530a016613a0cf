// Little-endian fields of 1 to 4 bytes, least significant byte first, as
// the VOC, TAP and WAV formats and the emulated PC's boot module store them.
// The one set of these helpers in the project: the converter's reader and
// writer, the tape tools, the test kit and the programs that run on the
// emulated PC all include it. It needs nothing beyond <cstddef> and
// <cstdint>, so that the card library's freestanding build can include it
// as well; no installed header does, so the library's -dev package does not
// carry it.
#pragma once

#include <cstddef>
#include <cstdint>

// The `width`-byte number at `p`.
constexpr uint32_t GetLE(const unsigned char* p, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Stores the low `width` bytes of `v` at `p`.
constexpr void PutLE(unsigned char* p, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Appends the low `width` bytes of `v` to a byte string (a std::string, or
// anything else with push_back of a char).
template <class Bytes>
  requires requires(Bytes& b) { b.push_back(char{}); }
void PutLE(Bytes& b, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The `width`-byte number at offset `at` of a byte string; the bytes must be
// there (at() checks them).
template <class Bytes>
uint32_t ReadLE(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + (size_t)i));
  return v;
}
