/*
 * Builds the TAP bytes that a conversion should give and checks finished images. TapData turns
 * samples into data bytes, and Tap puts the header and the length in front of them. TapProblem
 * tests the size first, so that the later reads at fixed offsets stay inside the file.
 */
#include "tap.h"

namespace kit {

Bytes TapHeader() { return Bytes("C64-TAPE-RAW\0\0\0\0", 16); }

Bytes Tap(const Bytes& data) { return TapHeader() + LE(static_cast<uint32_t>(data.size()), 4) + data; }

Bytes TapData(const Bytes& samples, int32_t rate) {
  size_t i = 0;
  // The next half-wave in units, capped where it no longer matters: anything
  // above 255 makes the overflow byte.
  auto next = [&]() -> int64_t {
    if (i >= samples.size()) return 0;
    const size_t start = i;
    const bool high = static_cast<unsigned char>(samples[i]) >= 128;
    while (i < samples.size() && (static_cast<unsigned char>(samples[i]) >= 128) == high) ++i;
    // Three samples at 44100 Hz give 2955744 / 352800, cut to 8 units.
    const int64_t units = static_cast<int64_t>(i - start) * 985248 / (int64_t{8} * rate);
    return units > 256 ? 256 : units;
  };
  Bytes data;
  while (i < samples.size()) {
    // Either call may run first, as the sum is the same; a missing second half-wave adds 0.
    const int64_t sum = next() + next();
    data += static_cast<char>(sum > 255 ? 0 : sum);
  }
  return data;
}

uint32_t TapLength(const Bytes& file) { return ReadLE(file, 16, 4); }

std::string TapProblem(const Bytes& file) {
  if (file.size() < kTapData) return "shorter than 20 bytes: " + std::to_string(file.size());
  if (file.compare(0, 12, "C64-TAPE-RAW") != 0) return "no signature C64-TAPE-RAW";
  if (file[12] != 0) return "version " + std::to_string(static_cast<unsigned char>(file[12])) + ", not 0";
  if (file.compare(13, 3, Bytes(3, '\0')) != 0) return "reserved bytes 13 to 15 are not 0";
  const uint64_t n = TapLength(file);
  if (file.size() != kTapData + n)
    return "size " + std::to_string(file.size()) + " is not 20 plus the length field " + std::to_string(n);
  return "";
}

}  // namespace kit
