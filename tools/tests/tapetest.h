// Helpers for the tape tools' tests: the built programs, programs of random
// bytes. Running them through the shell (Sh), files, folders and the rest
// come from the test kit.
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
