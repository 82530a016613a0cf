// Recordings for the benchmarks, as a tape deck and a VOC writer would make
// them: 8-bit unsigned mono samples of either
//   - a Kernal tape signal: program after program, each saved as the C64
//     Kernal saves it (pilot, countdown, bytes of 20 waves, checksum, end
//     of data, repeat, trailer), in half-sine waves with a little noise and
//     a short pause between programs; or
//   - a pulse mix: short, medium and long waves in random order, square,
//     each a few units off its nominal length.
// A file holds a type-1 block (whose time constant states 43478 Hz for
// 44100, 47619 Hz for 48000) and then as many type-2 blocks as the length
// needs, each below 16 MiB, as writers that go on in continuation blocks do.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "../tools/kernaltape.h"
#include "common/vocfile.h"

namespace recordings {

namespace kt = kernaltape;

enum class Kind { kKernal, kMix };

inline const char* KindName(Kind k) { return k == Kind::kKernal ? "kernal" : "mix"; }

// Renders waves, given in TAP units, as samples at `rate`. The wave's ends
// are kept on the exact time line, so that no rounding drifts.
class Renderer {
 public:
  Renderer(Kind kind, int hz, uint32_t seed) : kind_(kind), rate_(hz), rng_(seed) {}

  // Appends samples to `out` until it holds at least `want`.
  void Fill(std::vector<uint8_t>& out, size_t want) {
    while (out.size() < want) {
      if (pending_.empty()) Next();
      Emit(out, pending_.back());
      pending_.pop_back();
    }
  }

 private:
  struct Wave {
    int units;  // 0: a pause of `pause` samples
    int pause = 0;
  };

  void Next() {
    std::vector<Wave> w;
    if (kind_ == Kind::kKernal)
      Program(w);
    else
      Mix(w);
    pending_.assign(w.rbegin(), w.rend());
  }

  void Record(std::vector<Wave>& w, int pilot, const std::vector<uint8_t>& bytes) {
    kt::SaveRecord([&w](int units) { w.push_back({units}); }, pilot, bytes);
  }
  // One program of 4 to 20 KiB, header and data, then half a second's pause.
  void Program(std::vector<Wave>& w) {
    const size_t size = 4096 + rng_() % 16384;
    const std::vector<uint8_t> header =
        kt::ProgramHeader(kt::kRelocatable, 0x0801, 0x0801 + (unsigned)size, "");
    std::vector<uint8_t> data(size);
    for (uint8_t& b : data) b = (uint8_t)rng_();
    Record(w, kt::kHeaderPilot, header);
    Record(w, kt::kDataPilot, data);
    w.push_back({0, rate_ / 2});
  }
  void Mix(std::vector<Wave>& w) {
    static constexpr int kLengths[] = {kt::kShort, kt::kMedium, kt::kLong};
    for (int i = 0; i < 4096; ++i) w.push_back({kLengths[rng_() % 3] + (int)(rng_() % 7) - 3});
  }

  void Emit(std::vector<uint8_t>& out, const Wave& w) {
    if (w.units == 0) {
      // A quiet pause, just above the mid-line, as after a deck's motor stops.
      for (int i = 0; i < w.pause; ++i) out.push_back((uint8_t)(128 + rng_() % 3));
      return;
    }
    const double len = w.units * (double)kt::kCyclesPerUnit / kt::kClockHz * rate_;
    const double begin = t_, middle = t_ + len / 2, end = t_ + len;
    t_ = end;
    for (; next_ < end; ++next_) {
      const bool first = next_ < middle;
      double v;
      if (kind_ == Kind::kKernal) {
        const double phase = first ? (next_ - begin) / (middle - begin) : (next_ - middle) / (end - middle);
        v = 100.0 * std::sin(std::numbers::pi * phase) * (first ? 1 : -1);
        v += (double)(rng_() % 5) - 2.0;
      } else {
        v = first ? 90.0 : -90.0;
      }
      // Never on the wrong side of the mid-line: the half-waves stay those of
      // the signal, as a clean recording has them.
      int s = 128 + (int)std::lround(v);
      if (first && s < 129) s = 129;
      if (!first && s > 127) s = 127;
      out.push_back((uint8_t)(s < 0 ? 0 : s > 255 ? 255 : s));
    }
  }

  Kind kind_;
  int rate_;
  std::mt19937 rng_;
  std::vector<Wave> pending_;
  double t_ = 0;      // where the next wave begins, in samples
  int64_t next_ = 0;  // the next sample's index
};

// The rate that a type-1 block states for `rate`, through its time constant.
inline int StatedRate(int rate) { return 1000000 / (256 - vocfile::TimeConstant(rate)); }

// `samples` of a recording, the same for the same arguments.
inline std::vector<uint8_t> Samples(Kind kind, int rate, size_t samples, uint32_t seed = 1) {
  std::vector<uint8_t> s;
  s.reserve(samples + 4096);
  Renderer r(kind, rate, seed);
  r.Fill(s, samples);
  s.resize(samples);
  return s;
}

// Writes a VOC file of exactly `bytes` bytes (at least 36): a type-1 block,
// type-2 continuations as the 24-bit length needs, and a terminator, the
// blocks from the project's one VOC writer. False when it cannot.
inline bool WriteVoc(const std::string& path, Kind kind, int rate, size_t bytes, uint32_t seed = 1) {
  constexpr size_t kBlock = vocfile::kMaxBody - 2;  // a type-1 body holds 2 bytes of fields
  const vocfile::Bytes terminator = vocfile::Terminator();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const vocfile::Bytes header = vocfile::Header();
  bool ok = fwrite(header.data(), 1, header.size(), f) == header.size();
  Renderer r(kind, rate, seed);
  std::vector<uint8_t> s;
  size_t written = header.size();
  bool first = true;
  while (ok) {
    const size_t fields = first ? 2 : 0;
    if (written + 4 + fields + terminator.size() >= bytes) break;
    size_t n = bytes - written - 4 - fields - terminator.size();
    if (n > kBlock) n = kBlock;
    s.clear();
    r.Fill(s, n);
    s.resize(n);
    const vocfile::Bytes samples(s.begin(), s.end());
    const vocfile::Bytes block =
        first ? vocfile::Sound1(vocfile::TimeConstant(rate), samples) : vocfile::Sound2(samples);
    ok = fwrite(block.data(), 1, block.size(), f) == block.size();
    written += block.size();
    first = false;
  }
  ok = ok && fwrite(terminator.data(), 1, terminator.size(), f) == terminator.size();
  return fclose(f) == 0 && ok;
}

}  // namespace recordings
