// tapeprep: turns a recording of a Commodore 64 cassette, as a sound card
// makes it (any format libsndfile reads, any sample type, channels and rate),
// into an 8-bit unsigned mono VOC file that the converter reads as meant.
//
// The recording is read three times, a block of frames at a time, so that
// memory stays the same for any length:
//   1. survey: per channel and for the mix, the level, the mean and the
//      curvature of every 10 ms stretch, kept as histograms; samples at full
//      scale. From these: the channel, the DC offset, hum, the noise floor
//      and the hysteresis threshold.
//   2. pairing: the sliced signal's half-waves from the start, until the
//      evidence is plain: which polarity makes each wave's two halves belong
//      together when they are paired from the first, as the converter pairs
//      them; and the length of the leader's waves.
//   3. output: the sliced signal as a two-level wave, behind a short
//      silence at 128 (which counts as high, so the first half-wave is high),
//      at the exact rate in a type-9 block and type-2 continuations.
//
// The slicer: a sample goes high when it lies more than the threshold above
// the mid-line, low when it lies more than the threshold below it, and keeps
// its side in between. With a threshold of 0 it is the converter's own rule:
// the mid-line and above is high.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/vocfile.h"
#include "kernaltape.h"
#include "output.h"
#include "replace.h"
#include "vordaxil.h"  // ChangeFileExtension: one rule for file names across the project

namespace kt = kernaltape;

namespace {

const char kUsage[] =
    "Usage: tapeprep [options] IN [OUT.VOC]\n"
    "Makes a recording of a C64 cassette (WAV, RF64, W64, AIFF, FLAC, Ogg, VOC ...:\n"
    "any format libsndfile reads) into an 8-bit unsigned mono VOC file for vordaxil.\n"
    "OUT.VOC defaults to IN with the extension voc. Every choice is made from the\n"
    "recording and printed; each option overrides one of them:\n"
    "  --channel C      mix, left or right (default: the mix, or the better channel\n"
    "                   where the mix is weaker)\n"
    "  --invert         turn the signal upside down\n"
    "  --no-invert      keep the signal as recorded\n"
    "  --threshold N    hysteresis in 8-bit steps, 0 to 127 (default: from the noise\n"
    "                   floor and the level)\n"
    "  --no-filter      no hysteresis and no offset removed: the plain mid-line, as\n"
    "                   the converter would see the samples\n"
    "  --speed FACTOR   the tape ran at FACTOR times its nominal speed, 0.5 to 2:\n"
    "                   the stated rate is the recording's divided by FACTOR\n"
    "  --speed auto     state the rate that gives the standard leader's short wave\n"
    "                   its nominal length (not for turbo loaders' leaders)\n"
    "  --help           this text\n"
    "  --version        the version\n";

// Ends the run with one error line. A temporary file still under way is
// removed at the exit.
[[noreturn]] void Die(const std::string& msg) {
  fflush(stdout);  // what was printed comes first wherever both streams go
  fprintf(stderr, "tapeprep: %s\n", msg.c_str());
  exit(1);
}

enum class Channel { kAuto, kMix, kLeft, kRight };
enum class Polarity { kAuto, kInvert, kKeep };

struct Options {
  std::string in, out;
  Channel channel = Channel::kAuto;
  Polarity polarity = Polarity::kAuto;
  double threshold = -1;  // below 0: chosen from the recording
  bool no_filter = false;
  double speed = 0;       // 0: as recorded
  bool speed_auto = false;
};

double ParseReal(const std::string& opt, const char* s, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !(v >= lo && v <= hi))
    Die(opt + " takes a number from " + std::to_string(lo).substr(0, 3) + " to " +
        std::to_string(hi).substr(0, 3) + ", not \"" + s + "\"");
  return v;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> files;
  bool polarity_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--version") {
      printf("tapeprep (vordaxil) %s\n", VORDAXIL_VERSION);
      exit(0);
    } else if (a == "--channel") {
      std::string c = value();
      if (c == "mix") o.channel = Channel::kMix;
      else if (c == "left") o.channel = Channel::kLeft;
      else if (c == "right") o.channel = Channel::kRight;
      else Die("--channel is mix, left or right, not \"" + c + "\"");
    } else if (a == "--invert" || a == "--no-invert") {
      Polarity p = a == "--invert" ? Polarity::kInvert : Polarity::kKeep;
      if (polarity_given && p != o.polarity) Die("--invert and --no-invert exclude each other");
      o.polarity = p;
      polarity_given = true;
    } else if (a == "--threshold") {
      o.threshold = ParseReal(a, value(), 0, 127);
    } else if (a == "--no-filter") {
      o.no_filter = true;
    } else if (a == "--speed") {
      std::string s = value();
      if (s == "auto") {
        o.speed_auto = true;
        o.speed = 0;
      } else {
        o.speed = ParseReal(a, s.c_str(), 0.5, 2);
        o.speed_auto = false;
      }
    } else if (a == "--") {
      for (++i; i < argc; ++i) files.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      Die("unknown option " + a + " (see --help)");
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    fputs(kUsage, stderr);
    exit(1);
  }
  if (files.size() > 2) Die("more than two file names given (see --help)");
  if (o.no_filter && o.threshold >= 0) Die("--no-filter and --threshold exclude each other");
  o.in = files[0];
  if (files.size() == 2) {
    o.out = files[1];
  } else {
    o.out = o.in;
    ChangeFileExtension(o.out, "voc");
  }
  return o;
}

// ---- Reading ---------------------------------------------------------------

constexpr sf_count_t kReadFrames = 4096;

// One pass over the recording: opened afresh, read as floats of -1 to 1 in
// the file's channel order.
class Reader {
 public:
  Reader(const std::string& path, const SF_INFO* expect) : path_(path) {
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) Die("cannot read " + path + ": " + sf_strerror(nullptr));
    if (expect != nullptr && (info_.channels != expect->channels ||
                              info_.samplerate != expect->samplerate ||
                              info_.frames != expect->frames))
      Die(path + " changed while it was read");
    if (info_.channels < 1 || info_.samplerate < 1)
      Die(path + " states " + std::to_string(info_.channels) + " channels at " +
          std::to_string(info_.samplerate) + " Hz");
    buf_.resize((size_t)(kReadFrames * info_.channels));
  }
  ~Reader() { sf_close(file_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const SF_INFO& info() const { return info_; }
  // Whether the sound chunk is shorter than its header says: libsndfile
  // reads what there is and notes the stated length in its log.
  bool CutShort() {
    char log[16384] = "";
    sf_command(file_, SFC_GET_LOG_INFO, log, sizeof log);
    for (const char* line = log; *line;) {
      const char* end = strchr(line, '\n');
      const std::string l(line, end ? (size_t)(end - line) : strlen(line));
      if ((l.rfind("data", 0) == 0 || l.rfind("SSND", 0) == 0) && l.find("should be") != std::string::npos)
        return true;
      if (!end) break;
      line = end + 1;
    }
    return false;
  }
  // The next frames; 0 at the end.
  sf_count_t Next() {
    sf_count_t n = sf_readf_float(file_, buf_.data(), kReadFrames);
    if (n < 0) n = 0;
    if (n == 0 && sf_error(file_) != SF_ERR_NO_ERROR)
      Die("cannot read " + path_ + ": " + sf_strerror(file_));
    // A float file may hold anything: what is not a number is silence.
    if ((info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ||
        (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE)
      for (sf_count_t i = 0; i < n * info_.channels; ++i)
        if (!std::isfinite(buf_[(size_t)i])) buf_[(size_t)i] = 0;
    read_ += n;
    return n;
  }
  const float* frames() const { return buf_.data(); }
  sf_count_t read() const { return read_; }

 private:
  std::string path_;
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
  std::vector<float> buf_;
  sf_count_t read_ = 0;
};

// libsndfile's name of a major format or a sample type.
std::string FormatName(int format) {
  SF_FORMAT_INFO fi{};
  fi.format = format;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) != 0 || fi.name == nullptr)
  {
    char b[32];
    snprintf(b, sizeof b, "format 0x%X", (unsigned)format);
    return b;
  }
  return fi.name;
}

// ---- Survey ----------------------------------------------------------------

// The survey's stretches are 10 ms long: half a period of 50 Hz hum, whose
// swing shows in the stretches' means.
int StretchFrames(int rate) { return std::max(16, rate / 100); }

// Figures of a stretch (its RMS about its own mean, its curvature) counted in
// bins of 1/40 decade from 1e-9 up, with a bin of its own for exact zero.
class LogHistogram {
 public:
  static constexpr int kPerDecade = 40;
  static constexpr int kBins = 10 * kPerDecade;  // 1e-9 to 10
  // A stretch's figure `v`, its mean and its curvature.
  void Add(double v, double mean, double curvature = 0) {
    int b = Bin(v);
    count_[b] += 1;
    means_[b] += mean;
    curvatures_[b] += curvature * curvature;
  }
  // The value below which a fraction q of the counts lie, among those below
  // `limit` (and above 0 unless `zeros`).
  double Quantile(double q, double limit = 1e30, bool zeros = true) const {
    uint64_t n = Count(limit, zeros);
    if (n == 0) return 0;
    uint64_t want = (uint64_t)std::ceil(q * (double)n), seen = 0;
    for (int b = zeros ? 0 : 1; b <= Bin(limit) && b <= kBins; ++b) {
      seen += count_[b];
      if (seen >= std::max<uint64_t>(want, 1)) return Value(b);
    }
    return Value(std::min(Bin(limit), kBins));
  }
  uint64_t Count(double limit, bool zeros) const {
    uint64_t n = 0;
    for (int b = zeros ? 0 : 1; b <= Bin(limit) && b <= kBins; ++b) n += count_[b];
    return n;
  }
  // The mean of the stretches' means among those counted by Count.
  double Mean(double limit, bool zeros) const {
    uint64_t n = 0;
    double s = 0;
    for (int b = zeros ? 0 : 1; b <= Bin(limit) && b <= kBins; ++b) n += count_[b], s += means_[b];
    return n ? s / (double)n : 0;
  }
  // The RMS of their curvatures.
  double Curvature(double limit, bool zeros) const {
    uint64_t n = 0;
    double s = 0;
    for (int b = zeros ? 0 : 1; b <= Bin(limit) && b <= kBins; ++b) n += count_[b], s += curvatures_[b];
    return n ? std::sqrt(s / (double)n) : 0;
  }

 private:
  static int Bin(double v) {
    if (!(v > 0)) return 0;
    int b = 1 + (int)std::floor((std::log10(v) + 9) * kPerDecade);
    return std::clamp(b, 1, kBins);
  }
  // The middle of bin b.
  static double Value(int b) {
    if (b == 0) return 0;
    return std::pow(10.0, (b - 1 + 0.5) / kPerDecade - 9);
  }
  std::array<uint64_t, kBins + 1> count_{};
  std::array<double, kBins + 1> means_{};
  std::array<double, kBins + 1> curvatures_{};
};

// What the survey learns of one signal: a channel, or the mix.
struct Survey {
  LogHistogram rms, curvature;
  double sum = 0;
  uint64_t n = 0;
  uint64_t clipped = 0;  // samples at full scale
  double means = 0, means2 = 0;  // of the stretches' means
  uint64_t stretches = 0;
  // The stretch under way.
  double s = 0, ss = 0, dd = 0;
  int k = 0;
  float p1 = 0, p2 = 0;  // the two samples before
  bool started = false;

  // RMS of the stretches' means about their mean: hum and a drifting offset.
  double Drift() const {
    if (stretches == 0) return 0;
    const double m = means / stretches;
    return std::sqrt(std::max(0.0, means2 / stretches - m * m));
  }

  void Add(const float* x, int count) {
    if (count == 0) return;
    if (!started) p1 = p2 = x[0], started = true;  // no second difference before the second sample
    double ls = 0, lss = 0, ldd = 0;
    uint64_t clip = 0;
    float a = p2, b = p1;
    for (int i = 0; i < count; ++i) {
      const float v = x[i];
      ls += v;
      lss += (double)v * v;
      const float d = v - 2 * b + a;
      ldd += (double)d * d;
      clip += std::fabs(v) >= kFullScale;
      a = b;
      b = v;
    }
    p2 = a;
    p1 = b;
    s += ls, ss += lss, dd += ldd, k += count, clipped += clip;
  }
  void EndStretch() {
    if (k == 0) return;
    const double mean = s / k;
    // The second difference of white noise of deviation sigma has 6 sigma^2
    // as its variance; hum and drift hardly show in it.
    const double curv = std::sqrt(std::max(0.0, dd / k) / 6);
    rms.Add(std::sqrt(std::max(0.0, ss / k - mean * mean)), mean, curv);
    curvature.Add(curv, mean);
    sum += s;
    n += (uint64_t)k;
    means += mean, means2 += mean * mean, ++stretches;
    s = ss = dd = 0;
    k = 0;
  }
  // |sample| from which a sample counts as clipped: 255 of 8-bit unsigned
  // samples lies at 127/128.
  static constexpr float kFullScale = 0.99f;
};

// The decisions, in the units they are printed in: 8-bit steps of 1/128.
struct Plan {
  int channel = -1;  // -1 the mix of all channels, else the channel's index
  double dc = 0;
  double level = 0;  // RMS of the waves
  double noise = 0;  // RMS of the noise
  double threshold = 0;
  bool invert = false;
  int rate = 0;      // the rate stated in the output
  bool hum_filter = false;
};

constexpr double kSteps = 128;  // 8-bit steps per unit of the float samples

// The signal the slicer takes, one sample per frame.
class Source {
 public:
  Source(const Plan& p, int channels)
      : channel_(p.channel), channels_(channels),
        gain_((p.invert ? -kSteps : kSteps) * (p.channel < 0 ? 1.0 / channels : 1.0)),
        offset_(p.dc * (p.channel < 0 ? channels : 1) / kSteps) {}
  // `out[i]` for each of the `n` frames of `f`, in 8-bit steps from the
  // mid-line.
  void Take(const float* f, sf_count_t n, float* out) const {
    if (channel_ >= 0) {
      for (sf_count_t i = 0; i < n; ++i)
        out[i] = (float)((f[i * channels_ + channel_] - offset_) * gain_);
    } else {
      for (sf_count_t i = 0; i < n; ++i) {
        double m = 0;
        for (int c = 0; c < channels_; ++c) m += f[i * channels_ + c];
        out[i] = (float)((m - offset_) * gain_);
      }
    }
  }

 private:
  int channel_, channels_;
  double gain_, offset_;
};

// Takes out hum and a drifting offset: the signal less its running mean over
// 2.5 ms and then over 2 ms. Those windows hold whole waves of the tape
// (0.4 to 0.9 ms), which average out, while hum of 50 or 60 Hz and its first
// harmonics pass them nearly whole and so are subtracted. The running means
// are symmetric, so the waves are only delayed, by half of each window, and
// keep their lengths.
class HumFilter {
 public:
  explicit HumFilter(int rate)
      : a_(Odd(rate * 0.0025)), b_(Odd(rate * 0.002)), delay_((a_.size() - 1) / 2 + (b_.size() - 1) / 2),
        line_(delay_ + 1, 0.0f) {}
  size_t delay() const { return delay_; }
  // Replaces x[0..n) by the filtered samples, `delay` samples late.
  void Run(float* x, sf_count_t n) {
    for (sf_count_t i = 0; i < n; ++i) {
      const float m = b_.Next(a_.Next(x[i]));
      line_[at_] = x[i];
      at_ = at_ == delay_ ? 0 : at_ + 1;
      x[i] = line_[at_] - m;  // the sample `delay` before
    }
  }

 private:
  static size_t Odd(double len) { return std::max<size_t>(1, (size_t)std::lround(len) | 1); }
  class Mean {
   public:
    explicit Mean(size_t len) : ring_(len, 0.0f) {}
    size_t size() const { return ring_.size(); }
    float Next(float x) {
      sum_ += (double)x - ring_[at_];
      ring_[at_] = x;
      if (++at_ == ring_.size()) at_ = 0;
      return (float)(sum_ / (double)ring_.size());
    }

   private:
    std::vector<float> ring_;
    size_t at_ = 0;
    double sum_ = 0;
  };
  Mean a_, b_;
  size_t delay_;
  std::vector<float> line_;
  size_t at_ = 0;
};

class Slicer {
 public:
  explicit Slicer(double threshold)
      : up_(threshold > 0 ? std::nextafter((float)threshold, INFINITY) : 0.0f),
        down_(-(float)threshold) {}
  // The side of the next sample: true high.
  bool Next(float x) {
    if (high_) {
      if (x < down_) high_ = false;
    } else if (x >= up_) {
      high_ = true;
    }
    return high_;
  }
  float up() const { return up_; }
  float down() const { return down_; }

 private:
  float up_, down_;
  bool high_ = true;  // behind the output's leading silence, which is high
};

// ---- Pairing and the leader ------------------------------------------------

// The Kernal writes each wave as two halves of one length, and a recording
// keeps the split of a wave between its halves much the same from wave to
// wave, even where it is not even (the first half 58 % of the wave, say).
// Paired the tape's way, nearly every wave splits as most do; paired one
// half off, a wave whose two halves come from a short and a medium wave
// splits otherwise. A wave splits otherwise when its first half's share
// differs from the most common share by more than this: a half 15 % off the
// other where they are equal; a short and a medium half differ by a third.
constexpr double kOffSplit = 0.0375;

struct Pairing {
  // Waves paired high half first (index 0) and low half first (index 1):
  // the first half's share of each, in bins of 1/400.
  static constexpr int kSplitBins = 400;
  std::vector<uint32_t> split[2] = {std::vector<uint32_t>(kSplitBins, 0),
                                    std::vector<uint32_t>(kSplitBins, 0)};
  uint64_t pairs[2] = {0, 0};
  uint64_t halves = 0;
  // Full waves in TAP units at the recording's rate, in quarter units.
  static constexpr int kBins = 256 * 4;
  std::vector<uint32_t> waves = std::vector<uint32_t>(kBins, 0);

  void Add(int which, double first, double second) {
    ++pairs[which];
    const int b = std::clamp((int)(first / (first + second) * kSplitBins), 0, kSplitBins - 1);
    ++split[which][(size_t)b];
  }
  // The most common share: the median of the pairing's shares.
  double Share(int which) const {
    uint64_t seen = 0;
    for (int b = 0; b < kSplitBins; ++b) {
      seen += split[which][(size_t)b];
      if (2 * seen >= pairs[which]) return (b + 0.5) / kSplitBins;
    }
    return 0.5;
  }
  // The waves of the pairing that split otherwise.
  uint64_t Off(int which) const {
    const double m = Share(which);
    uint64_t off = 0;
    for (int b = 0; b < kSplitBins; ++b)
      if (std::fabs((b + 0.5) / kSplitBins - m) > kOffSplit) off += split[which][(size_t)b];
    return off;
  }
};

// How plain the difference between the two pairings is: the surplus of
// waves that split otherwise in one over the other, in standard deviations
// of the count that noise alone would give.
double Evidence(const Pairing& p) {
  const double a = (double)p.Off(0), b = (double)p.Off(1);
  if (std::fabs(a - b) < 50) return 0;
  return std::fabs(a - b) / std::sqrt(a + b);
}
// Evidence beyond doubt: the pairing pass ends there, once the leader is
// measured too.
constexpr double kEnoughEvidence = 20, kSure = 5;

Pairing PairHalves(const Options& o, const SF_INFO& info, const Plan& plan) {
  Reader r(o.in, &info);
  Plan p = plan;
  p.invert = false;
  Source src(p, info.channels);
  Slicer slicer(p.threshold);
  HumFilter hum(info.samplerate);
  Pairing out;
  std::vector<float> x(kReadFrames);
  const double units_per_sample = kt::kClockHz / kt::kCyclesPerUnit / info.samplerate;
  // Crossing times are interpolated between the two samples on either side
  // of the level that was passed, so that halves a sample or two long can
  // still be compared.
  double last_cross = -1, prev_half = -1;
  bool prev_high = true, side = true;
  float prev_x = 0;
  sf_count_t pos = 0;
  for (sf_count_t n; (n = r.Next()) > 0;) {
    src.Take(r.frames(), n, x.data());
    if (p.hum_filter) hum.Run(x.data(), n);
    for (sf_count_t i = 0; i < n; ++i, ++pos) {
      const bool now = slicer.Next(x[i]);
      if (now != side) {
        const float level = now ? slicer.up() : slicer.down();
        const float dx = x[i] - prev_x;
        double frac = dx != 0 ? (level - prev_x) / dx : 1;
        frac = std::clamp(frac, 0.0, 1.0);
        const double t = (double)pos - 1 + frac;
        if (last_cross >= 0) {
          const double half = t - last_cross;  // of side `side`
          ++out.halves;
          if (prev_half > 0) {
            out.Add(prev_high ? 0 : 1, prev_half, half);
            const double units = (prev_half + half) * units_per_sample;
            if (units < 256) ++out.waves[(size_t)(units * 4)];
          }
          prev_half = half;
          prev_high = side;
        }
        last_cross = t;
        side = now;
      }
      prev_x = x[i];
    }
    if (Evidence(out) >= kEnoughEvidence && out.pairs[0] + out.pairs[1] > 2 * (uint64_t)kt::kHeaderPilot)
      break;
  }
  return out;
}

// The leader's wave in TAP units at the recording's rate: the mean of the
// waves around the most common length, or 0 when no length stands out. A
// leader outnumbers every other wave on a tape: at least a quarter of all the
// waves lie within 2 units of its length, where noise spreads them wide.
double LeaderUnits(const Pairing& p) {
  const int w = 8;  // +-2 units around each bin
  int best = -1;
  uint64_t best_n = 0, all = 0;
  for (uint32_t n : p.waves) all += n;
  for (int b = w; b + w < Pairing::kBins; ++b) {
    uint64_t n = 0;
    for (int j = b - w; j <= b + w; ++j) n += p.waves[(size_t)j];
    if (n > best_n) best_n = n, best = b;
  }
  if (best < 0 || best_n < 256 || best_n * 4 < all) return 0;
  double s = 0, n = 0;
  for (int j = best - 2 * w; j <= best + 2 * w; ++j) {
    if (j < 0 || j >= Pairing::kBins) continue;
    s += p.waves[(size_t)j] * ((j + 0.5) / 4);
    n += p.waves[(size_t)j];
  }
  return s / n;
}

// ---- Output ----------------------------------------------------------------

// The output file, through the project's safe replacement: built whole under
// the tools' temporary name (the output's with ".tmp" appended) and renamed
// at the end; every failure leaves an existing output as it was and no
// temporary file. Its messages become this tool's error lines.
class Output {
 public:
  // Refuses, before anything is read or made, an output that could not be
  // replaced whole: the input, standard output, a folder, the temporary
  // file, a mount point ...
  Output(const std::string& path, const std::string& input) {
    const std::string temp = tapetools::TemporaryName(path);
    ReplaceRequest req;
    req.output = path;
    req.temporary = temp;
    req.input = tapetools::Identify(input);
    req.guard_input = req.input.ino != 0;
    req.signature = vocfile::Header().substr(0, 20);
    temp_ = temp;
    if (!r_.Plan(req)) Die(Line(r_.message()));
  }
  void Create() {
    if (!r_.Create()) Die(Line(r_.message()));
  }
  void Write(const std::string& bytes) {
    if (!WriteAll(r_.fd(), bytes.data(), bytes.size()))
      Die(Line(r_.Abandon("Cannot write temporary file " + temp_, errno)));
    size_ += (int64_t)bytes.size();
  }
  void Commit() {
    if (!r_.Commit(size_)) Die(Line(r_.message()));
  }

 private:
  // The module's sentence as a tool's line: lower case first, no "!".
  static std::string Line(std::string m) {
    if (!m.empty() && m.back() == '!') m.pop_back();
    if (!m.empty()) m[0] = (char)tolower((unsigned char)m[0]);
    return m;
  }
  SafeReplacement r_;
  std::string temp_;
  int64_t size_ = 0;
};

constexpr int kLevelHigh = 224, kLevelLow = 32, kSilence = 128;
constexpr double kLeadSeconds = 0.01;           // silence in front
constexpr size_t kBlockSamples = 1 << 18;       // samples per sound block

std::string Seconds(double s) {
  char b[64];
  if (s < 60) snprintf(b, sizeof b, "%.1f s", s);
  else snprintf(b, sizeof b, "%d min %.1f s", (int)(s / 60), std::fmod(s, 60));
  return b;
}

std::string Fixed(double v, int digits = 1) {
  if (std::fabs(v) < 0.5 * std::pow(10.0, -digits)) v = 0;  // no "-0.00"
  char b[64];
  snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

uint64_t WriteVoc(const Options& o, const SF_INFO& info, const Plan& plan, Output& out,
                  uint64_t* samples) {
  Reader r(o.in, &info);
  Source src(plan, info.channels);
  Slicer slicer(plan.threshold);
  HumFilter hum(info.samplerate);
  out.Create();
  uint64_t bytes = 0;
  bool first = true;
  std::string block;
  block.reserve(kBlockSamples);
  auto flush = [&] {
    const std::string b = first ? vocfile::Sound9((uint32_t)plan.rate, block) : vocfile::Sound2(block);
    out.Write(b);
    bytes += b.size();
    first = false;
    block.clear();
  };
  const std::string header = vocfile::Header();
  out.Write(header);
  bytes += header.size();
  const size_t lead = std::max<size_t>(1, (size_t)std::lround(kLeadSeconds * info.samplerate));
  block.append(lead, (char)kSilence);
  *samples = lead;
  std::vector<float> x(kReadFrames);
  auto slice = [&](sf_count_t n) {
    for (sf_count_t i = 0; i < n; ++i) {
      block += (char)(slicer.Next(x[i]) ? kLevelHigh : kLevelLow);
      if (block.size() == kBlockSamples) flush();
    }
    *samples += (uint64_t)n;
  };
  // The filter's delay: its first output samples come before the recording
  // and are left out, and as many samples of silence after the end push the
  // last ones out.
  size_t skip = plan.hum_filter ? hum.delay() : 0;
  for (sf_count_t n; (n = r.Next()) > 0;) {
    src.Take(r.frames(), n, x.data());
    if (plan.hum_filter) {
      hum.Run(x.data(), n);
      const size_t drop = std::min(skip, (size_t)n);
      std::copy(x.begin() + (ptrdiff_t)drop, x.begin() + n, x.begin());
      n -= (sf_count_t)drop;
      skip -= drop;
    }
    slice(n);
  }
  if (plan.hum_filter) {
    for (size_t left = hum.delay() - skip; left > 0;) {
      const sf_count_t n = (sf_count_t)std::min(left, (size_t)kReadFrames);
      std::fill(x.begin(), x.begin() + n, 0.0f);
      hum.Run(x.data(), n);
      slice(n);
      left -= (size_t)n;
    }
  }
  if (!block.empty()) flush();
  const std::string end = vocfile::Terminator();
  out.Write(end);
  bytes += end.size();
  out.Commit();
  return bytes;
}

// ---- The decisions -------------------------------------------------------

struct Surveys {
  std::vector<Survey> s;  // the mix first (index 0), then each channel
  sf_count_t frames = 0;
};

Surveys SurveyAll(const Options& o, const SF_INFO& info) {
  Reader r(o.in, &info);
  const int ch = info.channels;
  Surveys all;
  all.s.resize(ch > 1 ? ch + 1 : 1);
  const int stretch_frames = StretchFrames(info.samplerate);
  std::vector<std::vector<float>> sig(all.s.size(), std::vector<float>((size_t)stretch_frames));
  int fill = 0;
  auto stretch = [&](int count) {
    for (size_t k = 0; k < all.s.size(); ++k) {
      all.s[k].Add(sig[k].data(), count);
      all.s[k].EndStretch();
    }
  };
  for (sf_count_t n; (n = r.Next()) > 0;) {
    const float* f = r.frames();
    for (sf_count_t i = 0; i < n; ++i) {
      if (ch == 1) {
        sig[0][fill] = f[i];
      } else {
        float m = 0;
        for (int c = 0; c < ch; ++c) {
          sig[c + 1][fill] = f[i * ch + c];
          m += f[i * ch + c];
        }
        sig[0][fill] = m / ch;
      }
      if (++fill == stretch_frames) stretch(fill), fill = 0;
    }
  }
  if (fill > 0) stretch(fill);
  all.frames = r.read();
  return all;
}

// A stretch counts as quiet when its RMS is below this part of the waves'.
constexpr double kQuiet = 0.25;
// The threshold: this many times the noise's RMS, but no more than this part
// of the waves' RMS, so that weak waves still cross it.
constexpr double kNoiseFactor = 4, kLevelShare = 0.5;

// Hum and drift are taken out when the stretches' means swing by more than
// this many steps and this part of the waves' RMS.
constexpr double kDriftSteps = 0.5, kDriftShare = 0.03;

// The waves' RMS: the stretches louder than 95 % of the others.
double Level(const Survey& s) { return s.rms.Quantile(0.95); }

int Run(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);

  struct stat st;
  if (stat(o.in.c_str(), &st) != 0) Die("cannot open " + o.in + ": " + strerror(errno));
  if (S_ISDIR(st.st_mode)) Die(o.in + " is a folder, not a recording");
  if (!S_ISREG(st.st_mode)) Die(o.in + " is not a regular file");
  if (st.st_size == 0) Die(o.in + " is empty");
  Output out(o.out, o.in);

  SF_INFO info{};
  bool cut_short;
  {
    Reader r(o.in, nullptr);
    info = r.info();
    cut_short = r.CutShort();
  }
  const int ch = info.channels;
  if (ch > 64) Die(o.in + " states " + std::to_string(ch) + " channels");
  if (ch == 1 && (o.channel == Channel::kLeft || o.channel == Channel::kRight))
    Die("--channel " + std::string(o.channel == Channel::kLeft ? "left" : "right") + ": " + o.in +
        " has one channel");
  printf("tapeprep: %s: %s, %s, %d Hz, %d channel%s, %s\n", o.in.c_str(),
         FormatName(info.format & SF_FORMAT_TYPEMASK).c_str(),
         FormatName(info.format & SF_FORMAT_SUBMASK).c_str(),
         info.samplerate, ch, ch == 1 ? "" : "s", Seconds((double)info.frames / info.samplerate).c_str());

  // 1. Survey.
  const Surveys all = SurveyAll(o, info);
  if (cut_short || all.frames < info.frames)
    printf("  warning: the file is shorter than its header says (cut short): what there is is "
           "converted\n");
  Plan plan;
  // The candidates: the mix, the first channel and the second.
  const int mix = 0, left = 1, right = 2;
  int pick = mix;
  if (ch > 1) {
    const double lm = Level(all.s[mix]), ll = Level(all.s[left]), lr = Level(all.s[right]);
    const int better = lr > ll ? right : left;
    std::string how;
    if (o.channel == Channel::kMix) pick = mix, how = "as asked";
    else if (o.channel == Channel::kLeft) pick = left, how = "as asked";
    else if (o.channel == Channel::kRight) pick = right, how = "as asked";
    else if (lm >= 0.75 * Level(all.s[better])) pick = mix, how = "at least 3/4 of the better channel";
    else pick = better, how = "the mix is weaker than 3/4 of this channel";
    printf("  channel: %s (%s; waves RMS: mix %s, left %s, right %s)\n",
           pick == mix ? "mix" : pick == left ? "left" : "right", how.c_str(),
           Fixed(lm * kSteps).c_str(), Fixed(ll * kSteps).c_str(), Fixed(lr * kSteps).c_str());
  }
  const Survey& s = all.s[(size_t)pick];
  plan.channel = ch == 1 ? 0 : pick == mix ? -1 : pick - 1;

  // Hum or a drifting offset: stretches whose means swing by more than a
  // small part of the waves.
  const double level = Level(s);
  const double drift = s.Drift() * kSteps;
  plan.hum_filter = !o.no_filter && drift > std::max(kDriftSteps, kDriftShare * (level * kSteps));

  // The DC offset and the noise floor: from the quiet stretches where there
  // are some (silence, or the gaps of a tape), else from the waves.
  const double quiet = kQuiet * level;
  const uint64_t hiss = s.rms.Count(quiet, false);  // quiet but not digital silence
  const uint64_t still = s.rms.Count(0, true);      // digital silence
  double dc, noise;
  std::string dc_from, noise_from;
  if (level <= 0) {
    dc = s.n ? s.sum / (double)s.n : 0;
    noise = 0;
    dc_from = "the mean";
    noise_from = "digital silence";
  } else if (hiss >= 3) {
    dc = s.rms.Mean(quiet, false);
    noise = s.rms.Quantile(0.25, quiet, false);
    dc_from = "the quiet stretches";
    noise_from = Fixed((double)hiss * StretchFrames(info.samplerate) / info.samplerate) +
                 " s of quiet stretches";
    // Their RMS holds the hum that the filter takes out; their curvature
    // hardly does.
    const double fine = s.rms.Curvature(quiet, false);
    if (plan.hum_filter && fine < noise) {
      noise = fine;
      noise_from += ", their finest detail";
    }
  } else if (still >= 1) {
    dc = s.rms.Mean(0, true);
    noise = 0;
    dc_from = "the silent stretches";
    noise_from = "digital silence";
  } else {
    dc = s.n ? s.sum / (double)s.n : 0;
    noise = s.curvature.Quantile(0.5);
    dc_from = "the mean";
    noise_from = "the waves' finest detail (no quiet stretch)";
  }
  plan.level = level * kSteps;
  plan.noise = noise * kSteps;
  plan.dc = o.no_filter ? 0 : dc * kSteps;
  if (o.no_filter)
    printf("  dc offset: none removed (--no-filter; measured %s from %s)\n",
           Fixed(dc * kSteps, 2).c_str(), dc_from.c_str());
  else
    printf("  dc offset: %s removed (from %s)\n", Fixed(plan.dc, 2).c_str(), dc_from.c_str());
  printf("  hum and drift: %s (swing of the 10 ms means: RMS %s)\n",
         plan.hum_filter ? "taken out" : o.no_filter ? "left in (--no-filter)" : "none to take out",
         Fixed(drift, 2).c_str());

  const double auto_threshold =
      std::min(kNoiseFactor * plan.noise, kLevelShare * plan.level);
  if (o.no_filter) plan.threshold = 0;
  else if (o.threshold >= 0) plan.threshold = o.threshold;
  else plan.threshold = auto_threshold;
  printf("  threshold: %s (%s; noise RMS %s from %s, waves RMS %s)\n",
         Fixed(plan.threshold, 2).c_str(),
         o.no_filter ? "--no-filter: the plain mid-line"
         : o.threshold >= 0 ? "as asked"
         : plan.noise == 0 ? "no noise: the plain mid-line"
         : plan.threshold == kNoiseFactor * plan.noise ? "4 x the noise"
                                                       : "half the waves' RMS",
         Fixed(plan.noise, 2).c_str(), noise_from.c_str(), Fixed(plan.level, 2).c_str());

  // 2. Pairing.
  const Pairing pr = PairHalves(o, info, plan);
  const uint64_t waves = pr.pairs[0] + pr.pairs[1];
  const uint64_t off_high = pr.Off(0), off_low = pr.Off(1);
  const double share_high = pr.pairs[0] ? (double)off_high / pr.pairs[0] : 0;
  const double share_low = pr.pairs[1] ? (double)off_low / pr.pairs[1] : 0;
  const bool low_first = off_low * pr.pairs[0] < off_high * pr.pairs[1];
  const bool sure = Evidence(pr) >= kSure;
  std::string how;
  if (o.polarity == Polarity::kInvert) plan.invert = true, how = "--invert";
  else if (o.polarity == Polarity::kKeep) plan.invert = false, how = "--no-invert";
  else plan.invert = low_first, how = sure ? "sure" : "unsure: the halves tell little apart";
  printf("  polarity: %s (%s; waves split unlike most, paired high half first %s %%, "
         "low half first %s %%, over %llu half-waves; first half %s %% of a wave)\n",
         plan.invert ? "inverted" : "as recorded", how.c_str(), Fixed(100 * share_high, 2).c_str(),
         Fixed(100 * share_low, 2).c_str(), (unsigned long long)waves,
         Fixed(100 * pr.Share(plan.invert ? 1 : 0), 0).c_str());

  // The rate.
  const double leader = LeaderUnits(pr);
  std::string leader_text =
      leader > 0 ? "leader waves " + Fixed(leader) + " units at the recording's rate, " +
                       std::to_string(kt::kShort) + " nominal"
                 : "no leader found";
  double stated = info.samplerate;
  if (o.speed_auto) {
    if (leader <= 0) Die("--speed auto: no leader of short waves found in " + o.in);
    stated = info.samplerate * leader / kt::kShort;
    printf("  rate: %ld Hz (--speed auto: the tape ran at %s of its speed; %s)\n", std::lround(stated),
           Fixed(kt::kShort / leader, 3).c_str(), leader_text.c_str());
  } else if (o.speed > 0) {
    stated = info.samplerate / o.speed;
    printf("  rate: %ld Hz (--speed %s; %s)\n", std::lround(stated), Fixed(o.speed, 3).c_str(),
           leader_text.c_str());
  } else {
    printf("  rate: %d Hz (as recorded; %s)\n", info.samplerate, leader_text.c_str());
  }
  if (stated < 1 || stated > 268435455) Die("the stated rate " + Fixed(stated) + " Hz is out of range");
  plan.rate = (int)std::lround(stated);

  // Warnings for what cannot be mended.
  uint64_t clipped = 0;
  if (plan.channel < 0) for (size_t c = 1; c < all.s.size(); ++c) clipped += all.s[c].clipped;
  else clipped = all.s[(size_t)(plan.channel + (ch > 1 ? 1 : 0))].clipped;
  const uint64_t samples = (uint64_t)all.frames * (plan.channel < 0 ? (uint64_t)ch : 1);
  if (samples > 0 && clipped * 1000 > samples)
    printf("  warning: %s %% of the samples at full scale: the recording is clipped, record it at a "
           "lower level\n", Fixed(100.0 * clipped / samples, 2).c_str());
  if (pr.halves < 64)
    printf("  warning: no waves in the recording%s\n",
           plan.threshold > 0 && plan.level > 0 ? " (none pass the threshold)" : "");
  else if (plan.noise > 0 && plan.level < kNoiseFactor * plan.noise)
    printf("  warning: the signal is too weak against the noise (waves RMS %s, noise RMS %s): "
           "parts of the tape may not convert\n", Fixed(plan.level, 2).c_str(),
           Fixed(plan.noise, 2).c_str());
  if (info.samplerate < 16000)
    printf("  warning: %d Hz is below 16000 Hz: short, medium and long waves may no longer be told "
           "apart; record at 44100 Hz\n", info.samplerate);
  if (!o.speed_auto && o.speed == 0 && leader > 0 && std::fabs(leader / kt::kShort - 1) > 0.06)
    printf("  warning: the leader's waves are %s %% off their nominal length: if the tape uses the "
           "standard leader, try --speed auto\n",
           Fixed(100 * (leader / kt::kShort - 1)).c_str());

  // 3. Output.
  fflush(stdout);
  uint64_t written = 0;
  const uint64_t bytes = WriteVoc(o, info, plan, out, &written);
  printf("  %s: %llu bytes, %llu samples at %d Hz (%s)\n", o.out.c_str(), (unsigned long long)bytes,
         (unsigned long long)written, plan.rate, Seconds((double)written / plan.rate).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever goes wrong ends in one error line, never in an abort.
  tapetools::PrepareOutputs("tapeprep: ");
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    Die(e.what());
  }
}
