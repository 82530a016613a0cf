// Helpers for the tape tools' tests: running the built programs and
// third-party audio tools through the shell, programs of random bytes.
// Files, folders and the rest come from the test kit.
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

struct Result {
  int status = -1;   // exit status, -1 when ended by a signal
  std::string out;   // standard output and error together
};

// Runs `cmd` with /bin/sh inside `dir`.
inline Result Sh(const fs::path& dir, const std::string& cmd) {
  std::string full = "cd '" + dir.string() + "' && { " + cmd + " ; } 2>&1";
  Result r;
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, got);
  int st = pclose(p);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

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

// The VOC writers under test: how each turns tape.wav into tape.voc.
struct Writer {
  const char* name;
  const char* tool;     // the program that must be installed, or "" for ours
  const char* command;  // run in the test's folder
};
inline const Writer kWriters[] = {
    {"tapesynth", "", ""},  // the synthesizer writes tape.voc itself
    {"sox", "sox", "sox tape.wav -e unsigned-integer -b 8 tape.voc"},
    {"sndfile", "sndfile-convert", "sndfile-convert -pcmu8 tape.wav tape.voc"},
    {"ffmpeg", "ffmpeg", "ffmpeg -nostdin -loglevel error -y -i tape.wav -c:a pcm_u8 tape.voc"},
};

}  // namespace tapetest
