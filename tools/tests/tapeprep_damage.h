// The recordings of tapeprep's tests: the tape synthesizer's clean
// recording of one random program, damaged here the way real tapes and cards
// damage them (with fixed seeds), written through libsndfile in any format;
// and the chain tapeprep -> vordaxil -> tapdecode run on it.
#pragma once

#include <sndfile.h>

#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include "tapetest.h"

namespace tapeprep_test {

using namespace tapetest;

const std::string kPrep = TAPEPREP;

// ---- The damage ------------------------------------------------------------

struct Damage {
  double gain = 1;       // of the synthesizer's level-100 waves
  double noise = 0;      // Gaussian noise, RMS as a part of full scale, each channel its own
  bool same_noise = false;  // the same noise in every channel
  double hum = 0;        // 50 Hz hum, peak as a part of full scale
  double lowpass = 0;    // Hz, two poles (Butterworth); 0 none
  double dc = 0;         // offset, part of full scale
  bool invert = false;
  double speed = 1;      // the tape ran at this part of its speed
  double flutter = 0;    // peak deviation of the speed, at flutter_hz
  double flutter_hz = 4; // 4 Hz flutter; 1 Hz or less is wow
  double skew_us = 0;    // the second channel later by this much (azimuth)
  double muted = 0;      // seconds of digital silence (exact zeros) before the tape
  double duty = 0.5;     // the part of each wave above the mid-line
  enum Channels { kSame, kFirstOnly, kSecondOnly, kAntiphase } channels = kSame;
  unsigned seed = 21;    // of the noise
};

// The clean recording: the synthesizer's half-sine waves at 8 bits.
struct Source {
  std::vector<float> x;  // -1 to 1
  int rate = 0;
};

constexpr unsigned kSeed = 21;

inline const Bytes& TestPrg() {
  static const Bytes prg = RandomPrg(64, kSeed);
  return prg;
}

// One clean recording per rate, made once.
inline const Source& Clean(int rate) {
  static std::mutex m;
  static std::map<int, Source> made;
  std::lock_guard<std::mutex> lock(m);
  auto it = made.find(rate);
  if (it != made.end()) return it->second;
  TempDir dir;
  WriteFile(dir / "in.prg", TestPrg());
  Result r = Sh(dir.path(), Q(kSynth) + " in.prg --wav clean.wav --lead-in 0.2 --rate " +
                                std::to_string(rate));
  EXPECT_EQ(r.status, 0) << r.out;
  const Bytes wav = ReadFile(dir / "clean.wav");
  Source s;
  s.rate = rate;
  for (size_t i = 44; i < wav.size(); ++i) s.x.push_back(((unsigned char)wav[i] - 128) / 128.0f);
  return made[rate] = s;
}

// The RMS of the synthesizer's waves (half-sines of peak 100/128) as a part
// of full scale, and the noise that gives `db` of signal-to-noise ratio.
constexpr double kWaveRms = 100.0 / 128 / 1.4142135623730951;
inline double NoiseForSnr(double db) { return kWaveRms / std::pow(10.0, db / 20); }

// The clean recording of the same tape with other wave lengths: the
// synthesizer's ideal TAP, each short, medium and long wave made `lengths`
// units long, as half-sines of the synthesizer's level behind its 0.2 s of
// silence. Decks and copiers that write their own lengths make such tapes.
inline const Source& Relengthed(int short_units, int medium_units, int long_units) {
  static std::mutex m;
  static std::map<std::array<int, 3>, Source> made;
  std::lock_guard<std::mutex> lock(m);
  const std::array<int, 3> key{short_units, medium_units, long_units};
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  TempDir dir;
  WriteFile(dir / "in.prg", TestPrg());
  Result r = Sh(dir.path(), Q(kSynth) + " in.prg --tap ideal.tap");
  EXPECT_EQ(r.status, 0) << r.out;
  const Bytes tap = ReadFile(dir / "ideal.tap");
  Source s;
  s.rate = 44100;
  s.x.assign((size_t)(0.2 * s.rate), 0.0f);
  double t = 0;  // seconds into the tape
  const double unit = 8 / 985248.0;
  for (size_t i = 20; i < tap.size(); ++i) {
    const int u = (unsigned char)tap[i];
    const int to = u == kt::kShort ? short_units : u == kt::kMedium ? medium_units : u == kt::kLong ? long_units : u;
    const double len = to * unit, end = t + len;
    for (;;) {
      const double at = (double)(s.x.size() - (size_t)(0.2 * s.rate)) / s.rate;
      if (at >= end) break;
      const double phase = (at - t) / len;  // 0 to 1 over the wave
      s.x.push_back((float)(100.0 / 128 * std::sin(2 * M_PI * phase)));
    }
    t = end;
  }
  s.x.resize(s.x.size() + (size_t)(0.1 * s.rate), 0.0f);
  return made[key] = s;
}

// Gaussian numbers from mt19937 (whose sequence the C++ standard fixes) by
// Box and Muller, so that a seed gives the same noise everywhere.
class Gauss {
 public:
  explicit Gauss(unsigned seed) : rng_(seed) {}
  double Next() {
    const double u = (rng_() + 1.0) / 4294967297.0, v = rng_() / 4294967296.0;
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
  }

 private:
  std::mt19937 rng_;
};

// A two-pole Butterworth low-pass (the bilinear transform).
class LowPass {
 public:
  LowPass(double hz, int rate) {
    const double k = std::tan(M_PI * hz / rate), n = 1 / (1 + std::sqrt(2.0) * k + k * k);
    b0_ = k * k * n, b1_ = 2 * b0_, b2_ = b0_;
    a1_ = 2 * (k * k - 1) * n, a2_ = (1 - std::sqrt(2.0) * k + k * k) * n;
  }
  double Next(double x) {
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_, x1_ = x, y2_ = y1_, y1_ = y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_, x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// The clean source at tape time t (seconds), linearly interpolated.
inline double At(const Source& s, double t) {
  const double p = t * s.rate;
  if (p < 0) return 0;
  const size_t i = (size_t)p;
  if (i + 1 >= s.x.size()) return 0;
  return s.x[i] + (s.x[i + 1] - s.x[i]) * (p - (double)i);
}

// The damaged recording as interleaved frames at `rate`.
inline std::vector<float> Damaged(const Source& src, const Damage& d, int rate, int channels) {
  std::vector<float> out((size_t)(d.muted * rate) * channels, 0.0f);
  Gauss g(d.seed);
  std::vector<LowPass> lp(channels, LowPass(d.lowpass > 0 ? d.lowpass : 1, rate));
  const double length = (double)src.x.size() / src.rate;
  double tape = 0;  // tape time of the frame
  for (size_t n = 0; tape < length; ++n) {
    const double t = (double)n / rate;
    double same = d.same_noise ? g.Next() : 0;
    for (int c = 0; c < channels; ++c) {
      double v = At(src, tape - (c == 1 ? d.skew_us * 1e-6 : 0)) * d.gain;
      if (channels > 1) {
        if (d.channels == Damage::kFirstOnly && c != 0) v = 0;
        if (d.channels == Damage::kSecondOnly && c == 0) v = 0;
        if (d.channels == Damage::kAntiphase && c == 1) v = -v;
      }
      if (d.lowpass > 0) v = lp[c].Next(v);
      if (d.invert) v = -v;
      v += d.dc + d.hum * std::sin(2 * M_PI * 50 * t);
      if (d.noise > 0) v += d.noise * (d.same_noise ? same : g.Next());
      out.push_back((float)std::clamp(v, -1.0, 1.0));
    }
    // Unequal halves: the tape runs slower through the high half of a wave
    // and faster through the low half.
    const double stretch = At(src, tape) >= 0 ? 0.5 / d.duty : 0.5 / (1 - d.duty);
    tape += d.speed * (1 + d.flutter * std::sin(2 * M_PI * d.flutter_hz * t)) / rate * stretch;
  }
  return out;
}

inline void WriteSound(const fs::path& path, const std::vector<float>& frames, int rate, int channels,
                int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  // Full scale stays full scale in integer files instead of wrapping.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t n = (sf_count_t)(frames.size() / channels);
  EXPECT_EQ(sf_writef_float(f, frames.data(), n), n);
  sf_close(f);
}

inline bool CanWrite(int format, int channels) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = channels;
  info.format = format;
  return sf_format_check(&info) != 0;
}

// ---- The chain -------------------------------------------------------------

struct Chain {
  Result prep, convert, decode;
  bool decoded = false;
};

inline Chain PrepConvertDecode(const fs::path& dir, const std::string& in, const std::string& options) {
  Chain c;
  c.prep = Sh(dir, Q(kPrep) + " " + options + " " + Q(in) + " prep.voc");
  if (c.prep.status != 0) return c;
  c.convert = Sh(dir, Q(kVordaxil) + " prep.voc out.tap");
  if (c.convert.status != 0) return c;
  c.decode = Sh(dir, Q(kDecode) + " out.tap out.prg");
  c.decoded = c.decode.status == 0 && fs::exists(dir / "out.prg") &&
              ReadFile(dir / "out.prg") == TestPrg();
  return c;
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// A damage given by the names of its fields.
inline Damage D(std::initializer_list<std::pair<const char*, double>> fields) {
  Damage d;
  for (const auto& [k, v] : fields) {
    const std::string f = k;
    if (f == "gain") d.gain = v;
    else if (f == "noise") d.noise = v;
    else if (f == "same_noise") d.same_noise = v != 0;
    else if (f == "hum") d.hum = v;
    else if (f == "lowpass") d.lowpass = v;
    else if (f == "dc") d.dc = v;
    else if (f == "invert") d.invert = v != 0;
    else if (f == "speed") d.speed = v;
    else if (f == "flutter") d.flutter = v;
    else if (f == "flutter_hz") d.flutter_hz = v;
    else if (f == "seed") d.seed = (unsigned)v;
    else if (f == "snr") d.noise = NoiseForSnr(v);
    else if (f == "skew_us") d.skew_us = v;
    else if (f == "muted") d.muted = v;
    else if (f == "duty") d.duty = v;
    else if (f == "channels") d.channels = (Damage::Channels)(int)v;
    else ADD_FAILURE() << "no damage " << f;
  }
  return d;
}

}  // namespace tapeprep_test
