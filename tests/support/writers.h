// The third-party programs that write VOC files, as the tests run them: the
// one list of their commands, for every test that converts their files.
#pragma once

#include <string>
#include <vector>

namespace kit {

// The samples a writer is asked for; the channels are the WAV file's.
enum class VocSamples { kUnsigned8, kSigned16 };

struct VocWriter {
  const char* name;  // "sox", "sndfile", "ffmpeg"
  const char* tool;  // the program that must be installed
  // The shell command that writes `voc` from `wav`, both in the current folder.
  std::string Command(const std::string& wav, const std::string& voc,
                      VocSamples samples = VocSamples::kUnsigned8) const;
};

// sox and libsndfile write one type-1 block whatever its length (it wraps
// past 2^24 bytes), ffmpeg a type-1 block and then type-2 continuations.
const std::vector<VocWriter>& VocWriters();
const VocWriter& VocWriterNamed(const std::string& name);

// The shell command that writes `wav` with sox: `seconds` of a square wave
// of `hz` at `rate`, as 8-bit unsigned or 16-bit signed samples.
std::string SoxTone(const std::string& wav, int rate, VocSamples samples, int channels,
                    double seconds, int hz);

}  // namespace kit
