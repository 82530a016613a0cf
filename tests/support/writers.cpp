/*
 * Keeps the table of VOC-writing programs and makes their shell commands as text, without running
 * them. A test takes an entry from VocWriters or VocWriterNamed and calls Command on it. Names are
 * matched in both places, and an unknown one throws.
 */
#include "writers.h"

#include <stdexcept>

namespace kit {

namespace {

bool Wide(VocSamples s) { return s == VocSamples::kSigned16; }

}  // namespace

// The file names go into the command unquoted, so they must not contain spaces or shell
// characters.
std::string VocWriter::Command(const std::string& wav, const std::string& voc, VocSamples s) const {
  const std::string name_ = name;
  if (name_ == "sox")
    return "sox " + wav + (Wide(s) ? " -e signed-integer -b 16 " : " -e unsigned-integer -b 8 ") + voc;
  if (name_ == "sndfile")
    return std::string("sndfile-convert ") + (Wide(s) ? "-pcm16 " : "-pcmu8 ") + wav + " " + voc;
  if (name_ == "ffmpeg")
    return "ffmpeg -nostdin -loglevel error -y -i " + wav + (Wide(s) ? " -c:a pcm_s16le " : " -c:a pcm_u8 ") +
           voc;
  throw std::logic_error("no VOC writer " + name_);
}

const std::vector<VocWriter>& VocWriters() {
  // Built on the first call and kept until the program ends, so references to its entries stay
  // valid.
  static const std::vector<VocWriter> writers = {
      {"sox", "sox"},
      {"sndfile", "sndfile-convert"},
      {"ffmpeg", "ffmpeg"},
  };
  return writers;
}

const VocWriter& VocWriterNamed(const std::string& name) {
  for (const VocWriter& w : VocWriters())
    if (name == w.name) return w;
  throw std::logic_error("no VOC writer " + name);
}

std::string SoxTone(const std::string& wav, int rate, VocSamples s, int channels, double seconds, int hz) {
  return "sox -n -r " + std::to_string(rate) + (Wide(s) ? " -b 16 -e signed" : " -b 8 -e unsigned") +
         " -c " + std::to_string(channels) + " " + wav + " synth " + std::to_string(seconds) + " square " +
         std::to_string(hz);
}

}  // namespace kit
