// Helpers for the tape tools' tests: the built programs, programs of random
// bytes, the tape format and where things lie in an ideal TAP. Running them
// through the shell (Sh), files, folders and the rest come from the test kit.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kit.h"

namespace tapetest {

namespace fs = std::filesystem;
using namespace kit;

inline const std::string kSynth = TAPESYNTH;
inline const std::string kDecode = TAPDECODE;
inline const std::string kBasic = BASIC2PRG;
inline const std::string& kVordaxil = VordaxilExe();
inline const fs::path kExamples = EXAMPLES_DIR;

// What the kit's Sh gives: status, and standard output and error together.
using Result = RunResult;

inline std::string Q(const std::string& s) { return "'" + s + "'"; }

// A PRG: the load address, then `size` random bytes (mt19937, whose
// sequence the C++ standard fixes).
inline Bytes RandomPrg(size_t size, unsigned seed, unsigned address = 0x0801) {
  std::mt19937 rng(seed);
  Bytes b{(char)(address & 0xFF), (char)(address >> 8)};
  for (size_t i = 0; i < size; ++i) b += (char)(rng() & 0xFF);
  return b;
}

// The Kernal's tape format, spelled out here rather than taken from the
// tools' own header: a wrong constant there must not agree with itself.
namespace kt {
constexpr int kShort = 48, kMedium = 66, kLong = 86;  // TAP units, as the synthesizer writes them
constexpr int kHeaderPilot = 0x6A00;  // short waves before the header
constexpr int kDataPilot = 0x1A00;    // short waves before the data
constexpr int kRepeatGap = 0x4F;      // short waves between the two copies of a record
constexpr int kTrailer = 0x4E;        // short waves after the second copy
constexpr int kCountdownLen = 9;      // $89..$81, then $09..$01
constexpr int kWavesPerByte = 20;     // start pair, 8 data bits, parity bit: two waves each
constexpr int kHeaderLen = 192;
constexpr int kHeaderName = 5;        // type, start and end address come first
}  // namespace kt

constexpr size_t kTapHeader = 20;

// Where things lie in the synthesizer's ideal TAP (index into the file) of a
// program of `size` bytes with the default lead-in.
struct Layout {
  size_t size;
  static size_t CopyWaves(size_t bytes) {
    return (kt::kCountdownLen + bytes + 1) * kt::kWavesPerByte + 2;
  }
  size_t HeaderFirst() const { return kTapHeader + 1 + kt::kHeaderPilot; }
  size_t HeaderRepeat() const { return HeaderFirst() + CopyWaves(kt::kHeaderLen) + kt::kRepeatGap; }
  size_t DataFirst() const {
    return HeaderRepeat() + CopyWaves(kt::kHeaderLen) + kt::kTrailer + kt::kDataPilot;
  }
  size_t DataRepeat() const { return DataFirst() + CopyWaves(size) + kt::kRepeatGap; }
  size_t End() const { return DataRepeat() + CopyWaves(size) + kt::kTrailer + 1; }
  // The first wave of byte k of the record whose copy starts at `copy`.
  static size_t Byte(size_t copy, size_t k) {
    return copy + (kt::kCountdownLen + k) * kt::kWavesPerByte;
  }
};

// A recording through the converter, then the TAP through the decoder: the
// TAP lands in out.tap and the program in out.prg.
struct Trip {
  Result convert, decode;
};
inline Trip ConvertAndDecode(const fs::path& dir, const std::string& voc) {
  Trip t;
  t.convert = Sh(dir, Q(kVordaxil) + " " + Q(voc) + " out.tap");
  if (t.convert.status == 0) t.decode = Sh(dir, Q(kDecode) + " out.tap out.prg");
  return t;
}

}  // namespace tapetest
