// The passes that measure: the survey of the whole recording, kept as
// histograms, and the trial of the candidate slicings on a stretch of it.
#include <algorithm>
#include <cmath>

#include "tapeprep.h"

namespace tapeprep {

// ---- Histograms ------------------------------------------------------------------

void LogHistogram::Add(double v, double mean, double curvature) {
  const int b = Bin(v);
  count_[b] += 1;
  means_[b] += mean;
  curvatures_[b] += curvature * curvature;
}

double LogHistogram::Quantile(double q, double limit, bool zeros) const {
  const uint64_t n = Count(limit, zeros);
  if (n == 0) return 0;
  const uint64_t want = std::max<uint64_t>(1, (uint64_t)std::ceil(std::clamp(q, 0.0, 1.0) * (double)n));
  uint64_t seen = 0;
  for (int b = zeros ? 0 : 1; b <= Bin(limit); ++b) {
    seen += count_[b];
    if (seen >= want) return Value(b);
  }
  return Value(Bin(limit));
}

uint64_t LogHistogram::Count(double limit, bool zeros) const {
  uint64_t n = 0;
  for (int b = zeros ? 0 : 1; b <= Bin(limit); ++b) n += count_[b];
  return n;
}

double LogHistogram::Mean(double limit, bool zeros) const {
  uint64_t n = 0;
  double s = 0;
  for (int b = zeros ? 0 : 1; b <= Bin(limit); ++b) n += count_[b], s += means_[b];
  return n ? s / (double)n : 0;
}

double LogHistogram::Curvature(double limit, bool zeros) const {
  uint64_t n = 0;
  double s = 0;
  for (int b = zeros ? 0 : 1; b <= Bin(limit); ++b) n += count_[b], s += curvatures_[b];
  return n ? std::sqrt(s / (double)n) : 0;
}

int LogHistogram::Bin(double v) {
  if (!(v > 0)) return 0;
  return ClampToInt(1 + std::floor((std::log10(v) + 9) * kPerDecade), 1, kBins);
}

double LogHistogram::Value(int b) {
  if (b == 0) return 0;
  return std::pow(10.0, (b - 1 + 0.5) / kPerDecade - 9);
}

// ---- The survey --------------------------------------------------------------------

int StretchFrames(int rate) { return std::max(16, rate / 100); }

namespace {
// Stretches kept for finding where the waves begin: the first ten minutes.
constexpr size_t kEarlyStretches = 60000;
// Loud stretches in a row that make the start of the waves: 100 ms.
constexpr int kOnsetRun = 10;
// A stretch counts as quiet when its RMS is below this part of the waves'.
constexpr double kQuiet = 0.25;
}  // namespace

double Survey::Drift() const {
  if (stretches == 0) return 0;
  const double m = means / (double)stretches;
  return std::sqrt(std::max(0.0, means2 / (double)stretches - m * m));
}

void Survey::Add(const float* x, int count) {
  if (count == 0) return;
  if (!started) p1 = p2 = x[0], started = true;  // no second difference before the second sample
  // Eight sums of each kind, every eighth sample in each, so that the sums
  // run side by side; in floats, which over one stretch of at most a few
  // thousand samples of -1 to 1 lose less than 1e-4 of a step.
  constexpr int kLanes = 8;
  float ls[kLanes] = {}, lss[kLanes] = {}, ldd[kLanes] = {};
  int clip[kLanes] = {};
  auto at = [&](int i) { return i >= 0 ? x[i] : i == -1 ? p1 : p2; };
  auto one = [&](int i, int lane) {
    const float v = x[i], d = v - 2 * at(i - 1) + at(i - 2);
    ls[lane] += v, lss[lane] += v * v, ldd[lane] += d * d;
    clip[lane] += std::fabs(v) >= kFullScale;
  };
  int i = 0;
  for (; i < count && i < 2; ++i) one(i, 0);
  for (; i + kLanes <= count; i += kLanes)
    for (int j = 0; j < kLanes; ++j) {
      const float v = x[i + j], d = v - 2 * x[i + j - 1] + x[i + j - 2];
      ls[j] += v, lss[j] += v * v, ldd[j] += d * d;
      clip[j] += std::fabs(v) >= kFullScale;
    }
  for (; i < count; ++i) one(i, 0);
  p2 = count >= 2 ? x[count - 2] : p1;
  p1 = x[count - 1];
  for (int j = 0; j < kLanes; ++j) s += ls[j], ss += lss[j], dd += ldd[j], clipped += (uint64_t)clip[j];
  k += count;
}

void Survey::EndStretch() {
  if (k == 0) return;
  const double mean = s / k;
  // The second difference of white noise of deviation sigma has 6 sigma^2
  // as its variance; hum and drift hardly show in it.
  const double curv = std::sqrt(std::max(0.0, dd / k) / 6);
  const double rms_now = std::sqrt(std::max(0.0, ss / k - mean * mean));
  rms.Add(rms_now, mean, curv);
  curvature.Add(curv, mean);
  if (early.size() < kEarlyStretches) early.push_back((float)rms_now);
  sum += s;
  n += (uint64_t)k;
  means += mean, means2 += mean * mean, ++stretches;
  s = ss = dd = 0;
  k = 0;
}

double Level(const Survey& s) { return s.rms.Quantile(0.95); }

Surveys SurveyAll(const Input& in) {
  Pass r(in);
  const int ch = in.channels();
  Surveys all;
  all.s.resize(ch > 1 ? (size_t)ch + 1 : 1);
  const int stretch_frames = StretchFrames(in.samplerate());
  std::vector<std::vector<float>> sig(all.s.size(), std::vector<float>((size_t)stretch_frames));
  int fill = 0;
  auto stretch = [&](int count) {
    for (size_t k = 0; k < all.s.size(); ++k) {
      all.s[k].Add(sig[k].data(), count);
      all.s[k].EndStretch();
    }
  };
  for (int n; (n = r.Next()) > 0;) {
    const float* f = r.frames();
    for (int i = 0; i < n; ++i) {
      if (ch == 1) {
        sig[0][(size_t)fill] = f[i];
      } else if (ch == 2) {
        const float left = f[2 * i], right = f[2 * i + 1];
        sig[1][(size_t)fill] = left;
        sig[2][(size_t)fill] = right;
        sig[0][(size_t)fill] = (left + right) / 2;
      } else {
        float m = 0;
        for (int c = 0; c < ch; ++c) {
          sig[(size_t)c + 1][(size_t)fill] = f[i * ch + c];
          m += f[i * ch + c];
        }
        sig[0][(size_t)fill] = m / (float)ch;
      }
      if (++fill == stretch_frames) stretch(fill), fill = 0;
    }
  }
  if (fill > 0) stretch(fill);
  all.frames = r.read();
  all.damaged = r.damaged();
  for (Survey& s : all.s) {
    const double loud = kQuiet * Level(s);
    int64_t onset = -1;
    int run = 0;
    for (size_t i = 0; i < s.early.size() && loud > 0; ++i) {
      run = s.early[i] > loud ? run + 1 : 0;
      if (run == kOnsetRun) {
        onset = (int64_t)(i + 1 - kOnsetRun) * stretch_frames;
        break;
      }
    }
    all.onset.push_back(onset);
    s.early.clear();
    s.early.shrink_to_fit();
  }
  return all;
}

// ---- Pairing -------------------------------------------------------------------------

namespace {
// A wave splits otherwise when its first half's share differs from the most
// common share by more than this: a half 15 % off the other where they are
// equal; a short and a medium half differ by a third.
constexpr double kOffSplit = 0.0375;
}  // namespace

void Pairing::Add(int which, double first, double second, double units_per_sample) {
  ++pairs[(size_t)which];
  const int b = ClampToInt(first / (first + second) * kSplitBins, 0, kSplitBins - 1);
  ++split[(size_t)which][(size_t)b];
  const double units = (first + second) * units_per_sample;
  if (units < 256) ++waves[(size_t)which][(size_t)ClampToInt(units * 4, 0, kBins - 1)];
}

double Pairing::Share(int which) const {
  uint64_t seen = 0;
  for (int b = 0; b < kSplitBins; ++b) {
    seen += split[(size_t)which][(size_t)b];
    if (2 * seen >= pairs[(size_t)which]) return (b + 0.5) / kSplitBins;
  }
  return 0.5;
}

uint64_t Pairing::Off(int which) const {
  const double m = Share(which);
  uint64_t off = 0;
  for (int b = 0; b < kSplitBins; ++b)
    if (std::fabs((b + 0.5) / kSplitBins - m) > kOffSplit) off += split[(size_t)which][(size_t)b];
  return off;
}

// ---- The trial -------------------------------------------------------------------------

namespace {

// A candidate's slicer and the half-waves it makes. Crossing times are
// interpolated between the two samples on either side of the level that was
// passed, so that halves a sample or two long can still be compared.
struct Cutter {
  Slicer slicer;
  Pairing* out;
  double last_cross = -1, prev_half = -1;
  bool prev_high = true, side = true;
  float prev_x = 0;

  void Run(const float* x, int n, int64_t pos, double units_per_sample) {
    for (int i = 0; i < n; ++i, ++pos) {
      const bool now = slicer.Next(x[i]);
      if (now != side) {
        const float level = now ? slicer.up() : slicer.down();
        const float dx = x[i] - prev_x;
        const double frac = std::clamp(dx != 0 ? (double)(level - prev_x) / dx : 1.0, 0.0, 1.0);
        const double t = (double)pos - 1 + frac;
        if (last_cross >= 0) {
          const double half = t - last_cross;  // of side `side`
          ++out->halves;
          if (prev_half > 0) out->Add(prev_high ? 0 : 1, prev_half, half, units_per_sample);
          prev_half = half;
          prev_high = side;
        }
        last_cross = t;
        side = now;
      }
      prev_x = x[i];
    }
  }
};

}  // namespace

namespace {
// Evidence beyond doubt of the polarity: past its least length, the trial
// runs on until the first candidate's pairing shows it.
constexpr double kPlain = 20;
}  // namespace

void Trial(const Input& in, const Signal& base, int64_t from, double seconds, double most_seconds,
           std::vector<Candidate>& candidates) {
  Pass r(in);
  if (from > 0) r.SkipTo(from);
  Signal plain = base, low = base;
  plain.lowpass = false;
  low.lowpass = true;
  Source src(plain, in.channels());
  Filters f_plain(plain, in.samplerate()), f_low(low, in.samplerate());
  bool any_low = false;
  std::vector<Cutter> cutters;
  for (Candidate& c : candidates) {
    cutters.push_back({Slicer(c.threshold), &c.pairing});
    any_low |= c.lowpass;
  }
  const double units_per_sample = kClockHz / kCyclesPerUnit / in.samplerate();
  const int64_t least = std::max<int64_t>(1, (int64_t)(seconds * in.samplerate()));
  const int64_t most = std::max<int64_t>(least, (int64_t)(most_seconds * in.samplerate()));
  std::vector<float> x(kReadFrames), xl(kReadFrames);
  int64_t pos = 0;
  auto take = [&](const float* frames, int n) {
    src.Take(frames, n, x.data());
    if (any_low) {
      std::copy(x.begin(), x.begin() + n, xl.begin());
      f_low.Run(xl.data(), n);
    }
    f_plain.Run(x.data(), n);
    for (size_t k = 0; k < candidates.size(); ++k)
      cutters[k].Run(candidates[k].lowpass ? xl.data() : x.data(), n, pos, units_per_sample);
    pos += n;
  };
  auto shown = [&] {
    const Pairing& p = candidates.front().pairing;
    return Evidence(p.Off(0), p.Off(1)) >= kPlain;
  };
  for (int n; (pos < least || (pos < most && !shown())) && (n = r.Next()) > 0;)
    take(r.frames(), (int)std::min<int64_t>(n, most - pos));
}

double LeaderUnits(const Pairing& p) {
  const int w = 8;  // +-2 units around each bin
  // Of the pairing with more waves; on a leader both give the same.
  const auto& waves = p.waves[p.pairs[1] > p.pairs[0] ? 1 : 0];
  int best = -1;
  uint64_t best_n = 0, all = 0;
  for (uint32_t n : waves) all += n;
  for (int b = w; b + w < Pairing::kBins; ++b) {
    uint64_t n = 0;
    for (int j = b - w; j <= b + w; ++j) n += waves[(size_t)j];
    if (n > best_n) best_n = n, best = b;
  }
  // A leader outnumbers every other wave on a tape: at least a quarter of
  // all the waves lie within 2 units of its length, where noise spreads
  // them wide.
  if (best < 0 || best_n < 256 || best_n * 4 < all) return 0;
  double s = 0, n = 0;
  for (int j = best - 2 * w; j <= best + 2 * w; ++j) {
    if (j < 0 || j >= Pairing::kBins) continue;
    s += waves[(size_t)j] * ((j + 0.5) / 4);
    n += waves[(size_t)j];
  }
  return s / n;
}

Shape MeasureShape(const Pairing& p) {
  Shape s;
  s.leader = LeaderUnits(p);
  // The pairing whose waves split alike: the tape's.
  const double off0 = p.pairs[0] ? (double)p.Off(0) / (double)p.pairs[0] : 1;
  const double off1 = p.pairs[1] ? (double)p.Off(1) / (double)p.pairs[1] : 1;
  const auto& waves = p.waves[off1 < off0 ? 1 : 0];
  const double off = s.leader > 0 ? s.leader / kShort - 1 : 0;
  const double scale = s.leader > 0 && std::fabs(off) <= kSpeedMost ? kShort / s.leader : 1;
  uint64_t all = 0, clear = 0;
  for (int b = 0; b < Pairing::kBins; ++b) {
    const uint64_t n = waves[(size_t)b];
    all += n;
    const double u = (b + 0.5) / 4 * scale;
    if (n == 0 || u < kShortest || u > kLongest) continue;
    const double nominal = u < kShortMedium ? kShort : u < kMediumLong ? kMedium : kLong;
    if (std::fabs(u - nominal) < 4.5) clear += n;
  }
  if (all > 0) s.clear = (double)clear / (double)all;
  return s;
}

}  // namespace tapeprep
