// Test blocks whose bytes both sides know: the program on the emulated PC
// plays them, the host finds them in the captured audio. Every 256 bytes
// hold each value once, in an order that shifts from one 256 to the next,
// so that a lost, repeated or moved byte shows.
#pragma once

#include <cstdint>

namespace cardtest {

inline uint8_t PatternByte(uint32_t i, uint32_t seed) {
  return static_cast<uint8_t>(i * 151 + (i >> 8) * 7 + seed);
}

// A stream of bytes with no such structure (xorshift32), for blocks that
// are searched for in the capture: shifted stretches of PatternByte blocks
// with other seeds match one another, two of these streams do not.
class Noise {
 public:
  // The seed is spread over all 32 bits: a small state would start with
  // bytes of 0.
  explicit Noise(uint32_t seed) : x_(seed * 2654435761u | 1u) {}
  uint8_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return static_cast<uint8_t>(x_ >> 24);
  }

 private:
  uint32_t x_;
};

// Seeds of the blocks the program plays.
constexpr uint32_t kSingleSeed = 3;
constexpr uint32_t kRestartSeed = 41;
constexpr uint32_t kDirectSeed = 77;
constexpr uint32_t kSpeakerSeed = 113;

// Lengths: the pattern, then silence (0x80) long enough at 45 kHz too that
// the tail QEMU loses when a stream stops holds nothing but silence.
constexpr int kPatternBytes = 4096;
constexpr int kSingleSilenceBytes = 4096;
constexpr int kRestartSilenceBytes = 8192;

}  // namespace cardtest
