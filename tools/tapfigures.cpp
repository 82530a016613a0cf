// The figures of a tape's wave lengths, and what they say about a recording
// that does not decode.
//
// A good recording gives three tight peaks at about 48, 66 and 86 units.
// Each common fault bends that picture its own way:
//   - the tape ran fast or slow: all three peaks move by the same factor;
//   - half-waves paired across two waves (the recording starts on the wrong
//     side of the mid-line): the halves of a short and a medium wave add up
//     to about 57 units and those of a medium and a long one to about 76,
//     so peaks grow on the borders between the windows;
//   - noise: waves split into short bits out of range, peaks widen;
//   - a low sampling rate: lengths fall on a few values, a sample apart;
//   - a pilot tone alone: short waves and nothing else.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "tapdecode.h"

namespace tapdecode {

TimeLine::TimeLine(const std::vector<uint8_t>& waves) : waves_(&waves) {
  marks_.reserve(waves.size() / kStride + 1);
  uint64_t units = 0;
  for (size_t i = 0; i < waves.size(); ++i) {
    if (i % kStride == 0) marks_.push_back(units);
    units += waves[i] ? waves[i] : 256;
  }
  if (waves.size() % kStride == 0) marks_.push_back(units);
}

double TimeLine::At(size_t wave) const {
  const std::vector<uint8_t>& w = *waves_;
  if (wave > w.size()) wave = w.size();
  uint64_t units = marks_[wave / kStride];
  for (size_t i = wave / kStride * kStride; i < wave; ++i) units += w[i] ? w[i] : 256;
  return (double)units * kt::kCyclesPerUnit / kt::kClockHz;
}

std::string Clock(double seconds) {
  long ms = std::lround(seconds * 1000);
  char b[32];
  snprintf(b, sizeof b, "%ld:%02ld.%03ld", ms / 60000, ms / 1000 % 60, ms % 1000);
  return b;
}

namespace {

constexpr int kNominal[3] = {kt::kShort, kt::kMedium, kt::kLong};
const char* const kClassName[3] = {"short", "medium", "long"};

// A peak holds at least this share of the waves in range.
constexpr double kPeakShare = 0.001;
// A length that holds this share of the waves in range counts as one the
// recording uses.
constexpr double kPopulatedShare = 0.005;
// Lengths within this many units of a border between two windows.
constexpr int kBorderReach = 2;
// A scale further off 1 than this is worth a word.
constexpr double kSpeedNoted = 0.05;

// `v` with `digits` decimals.
std::string Fixed(double v, int digits) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Percent(double share) { return Fixed(share * 100, 1) + " %"; }

// The peaks of the histogram, smoothed over `reach` lengths either side,
// that hold a share of the waves in range.
std::vector<Peak> FindPeaks(const std::vector<long>& h, long in_range, int reach) {
  std::vector<double> s(256, 0);
  for (int v = 1; v < 256; ++v)
    for (int d = -reach; d <= reach; ++d) {
      int u = v + d;
      if (u >= 1 && u < 256) s[v] += h[u] * (double)(reach + 1 - std::abs(d));
    }
  std::vector<Peak> peaks;
  const double norm = (reach + 1) * (reach + 1);  // the kernel's weight
  for (double& x : s) x /= norm;
  const double floor = std::max(5.0, kPeakShare * in_range);
  int last_top = -1;
  for (int v = 1; v < 256; ++v) {
    const double left = v > 1 ? s[v - 1] : 0, right = v < 255 ? s[v + 1] : 0;
    if (s[v] < floor || s[v] < left || s[v] <= right) continue;
    // The waves under the peak: down its slopes, at most a few units out.
    int lo = v, hi = v;
    const int out = 4 + reach;
    while (lo > 1 && v - lo < out && s[lo - 1] <= s[lo] && s[lo - 1] > 0) --lo;
    while (hi < 255 && hi - v < out && s[hi + 1] <= s[hi] && s[hi + 1] > 0) ++hi;
    Peak p;
    double sum = 0, squares = 0;
    for (int u = lo; u <= hi; ++u) {
      p.count += h[u];
      sum += (double)h[u] * u;
      squares += (double)h[u] * u * u;
    }
    if (p.count == 0) continue;
    p.units = sum / p.count;
    p.width = std::sqrt(std::max(0.0, squares / p.count - p.units * p.units));
    // Two tops with no deep valley between them are one peak.
    bool joined = false;
    if (last_top >= 0) {
      double valley = s[v];
      for (int u = last_top; u <= v; ++u) valley = std::min(valley, s[u]);
      joined = valley >= 0.8 * std::min(s[v], s[last_top]);
    }
    if (!joined) {
      peaks.push_back(p);
      last_top = v;
    } else if (s[v] > s[last_top]) {
      peaks.back() = p;
      last_top = v;
    }
  }
  return peaks;
}

}  // namespace

Figures Measure(const std::vector<uint8_t>& waves) {
  Figures f;
  double sum[3] = {0, 0, 0};
  for (uint8_t v : waves) {
    ++f.histogram[v];
    Wave w = Classify(v);
    int k = w == kS ? 0 : w == kM ? 1 : w == kL ? 2 : -1;
    if (k >= 0) {
      ++f.in_class[k];
      sum[k] += v;
    } else if (w == kPause) {
      ++f.pauses;
    } else {
      ++f.out_of_range;
    }
  }
  f.waves = (long)waves.size();
  for (int k = 0; k < 3; ++k)
    if (f.in_class[k]) f.mean[k] = sum[k] / f.in_class[k];
  const long in_range = f.in_class[0] + f.in_class[1] + f.in_class[2];
  // Lengths that each hold a good share, and the distance between
  // neighbours among them seen most often (the shorter on a tie).
  std::vector<int> gaps(kt::kLongest + 1, 0);
  int prev = -1, populated = 0;
  for (int v = kt::kShortest; v <= kt::kLongest; ++v) {
    if (f.histogram[v] < kPopulatedShare * in_range || f.histogram[v] == 0) continue;
    ++populated;
    if (prev >= 0) ++gaps[v - prev];
    prev = v;
  }
  for (int g = 1; g <= kt::kLongest; ++g)
    if (gaps[g] > 0 && (f.step == 0 || gaps[g] > gaps[f.step])) f.step = g;
  // Three lengths are the format's own (an ideal image); a recording at a
  // low rate spreads its three kinds over more, a sample's length apart.
  if (populated < 4) f.step = 0;
  // At a rate near 22050 Hz, with a few lengths between the ones whole
  // samples give, each peak falls on two or three of them: smooth over one
  // step, so that it stays one peak. At lower rates the peaks lie too close
  // to their neighbours for that, and the histogram shows the lengths as
  // they are.
  const int reach = f.step >= 4 && f.step < 7 ? f.step : 2;
  f.peaks = FindPeaks(f.histogram, in_range, reach);

  // The short peak is the tallest near 48 units: pilots and gaps are
  // mostly short waves. Its scale tells where the others should be.
  int best = -1;
  for (size_t i = 0; i < f.peaks.size(); ++i) {
    const Peak& p = f.peaks[i];
    if (p.units >= kt::kShort * 0.7 && p.units <= kt::kShort * 1.4 &&
        (best < 0 || p.count > f.peaks[best].count))
      best = (int)i;
  }
  if (best >= 0) {
    f.nominal_peak[0] = best;
    double scale = f.peaks[best].units / kt::kShort, ratios = scale;
    int found = 1;
    for (int k = 1; k < 3; ++k) {
      const double want = kNominal[k] * scale;
      int pick = -1;
      for (size_t i = 0; i < f.peaks.size(); ++i) {
        const Peak& p = f.peaks[i];
        if ((int)i != best && std::abs(p.units - want) <= want * 0.04 &&
            (pick < 0 || p.count > f.peaks[pick].count))
          pick = (int)i;
      }
      if (pick >= 0) {
        f.nominal_peak[k] = pick;
        ratios += f.peaks[pick].units / kNominal[k];
        ++found;
      }
    }
    // One peak alone may be anything short; two that agree are a scale.
    if (found >= 2) f.scale = ratios / found;
  }

  long border = 0;
  for (int split : {kt::kShortMediumSplit, kt::kMediumLongSplit})
    for (int v = split - kBorderReach; v <= split + kBorderReach; ++v) border += f.histogram[v];
  f.on_borders = in_range ? (double)border / in_range : 0;

  return f;
}

namespace {

// Half a second of short waves at the least: less is no pilot.
constexpr long kLeastPilot = 64;

std::string SpeedWords(double scale) {
  // Waves scale/1 of their length: the tape went 1/scale times as fast.
  const double pace = 1 / scale;
  return "the tape ran " + Percent(std::abs(pace - 1)) + (pace > 1 ? " fast" : " slow");
}

std::string PeakList(const Figures& f) {
  std::string s;
  for (int k = 0; k < 3; ++k) {
    if (f.nominal_peak[k] < 0) continue;
    if (!s.empty()) s += ", ";
    s += std::string(kClassName[k]) + " " + Fixed(f.peaks[f.nominal_peak[k]].units, 1) + " for " +
         std::to_string(kNominal[k]);
  }
  return s;
}

}  // namespace

std::string SpeedNote(const Figures& f) {
  // The windows took every wave: the mean of each class is its peak.
  double ratios = 0;
  int classes = 0;
  std::string list;
  for (int k = 0; k < 3; ++k) {
    if (f.in_class[k] == 0) continue;
    ratios += f.mean[k] / kNominal[k];
    ++classes;
    list += std::string(list.empty() ? "" : ", ") + kClassName[k] + " " + Fixed(f.mean[k], 1) +
            " for " + std::to_string(kNominal[k]);
  }
  if (classes == 0) return "";
  const double scale = ratios / classes;
  if (std::abs(scale - 1) <= kSpeedNoted) return "";
  return "Note: the peaks sit at " + Fixed(scale, 3) + " of their nominal lengths (" + list +
         "): " + SpeedWords(scale) + ", and the windows took it";
}

std::vector<std::string> Diagnose(const Figures& f, const Reading& r) {
  const long in_range = f.in_class[0] + f.in_class[1] + f.in_class[2];
  if (in_range < kLeastPilot) {
    return {"Diagnosis: silence or no waves. The tape holds " + std::to_string(f.waves) +
            " waves, " + std::to_string(in_range) + " of them of a length the format uses (" +
            std::to_string(f.pauses) + " pauses, " + std::to_string(f.out_of_range) +
            " out of range): the recording is silent or its signal never crosses the "
            "mid-line. Check the level and that the recording holds the tape's track; two "
            "channels in antiphase cancel each other in a mono mix, so take one channel "
            "alone."};
  }
  const long others = f.in_class[1] + f.in_class[2];
  if (others * 100 < in_range && others < 20) {
    return {"Diagnosis: a pilot tone only, no data. " + std::to_string(f.in_class[0]) +
            " short waves (mean " + Fixed(f.mean[0], 1) + ") and " + std::to_string(others) +
            " medium or long ones: the recording holds the lead tone in front of a "
            "program, and no program. Record the tape again from its start to the end of "
            "the program."};
  }

  // Each cause with its weight: 1 where it begins to fit.
  std::vector<std::pair<double, std::string>> causes;
  // A peak's place is known to about half a sample: at a low rate, only a
  // larger shift is a speed.
  const double off = std::abs(f.scale - 1);
  const double speed_seen = std::max(kSpeedNoted, f.step / (2.0 * kt::kShort));
  if (f.step >= 10) {
    const int rate = (int)std::lround(kt::kClockHz / kt::kCyclesPerUnit / f.step / 100) * 100;
    causes.push_back(
        {10, "Diagnosis: a recording too slow to tell the waves apart. The lengths fall on a "
             "few values " + std::to_string(f.step) + " units apart, one sample each (a rate "
             "of about " + std::to_string(rate) + " Hz): short, medium and long waves differ "
             "by less than two samples. Record again at 16000 Hz or more."});
  }
  // Below some 12000 Hz the peaks, and waves on the borders, sit where
  // whole samples put them: neither tells a speed or a pairing.
  const bool coarse = f.step >= 10;
  if (!coarse && f.scale != 0 && off > speed_seen) {
    causes.push_back(
        {off / speed_seen,
         "Diagnosis: speed. The peaks sit at " + Fixed(f.scale, 3) +
             " of their nominal lengths (" + PeakList(f) + "): " + SpeedWords(f.scale) +
             ". Change the recording's speed by that factor and convert again: sox -D IN.voc "
             "OUT.voc speed " + Fixed(f.scale, 3) + "."});
  }
  const std::string pairing =
      "each wave of the TAP holds the halves of two neighbours, because the recording's "
      "first sample lies on the other side of the mid-line from the first half of each "
      "wave. Put silence in front (sox -D IN.voc OUT.voc pad 0.01), and if that is not "
      "enough invert it too (sox -D IN.voc OUT.voc vol -1 pad 0.01), then convert again.";
  if (!coarse && f.on_borders > 0.05 && (f.scale == 0 || off <= speed_seen)) {
    causes.push_back(
        {f.on_borders / 0.05,
         "Diagnosis: polarity or pairing. " + Percent(f.on_borders) +
             " of the waves sit on the borders between the windows (" +
             std::to_string(kt::kShortMediumSplit - kBorderReach) + " to " +
             std::to_string(kt::kShortMediumSplit + kBorderReach) + " and " +
             std::to_string(kt::kMediumLongSplit - kBorderReach) + " to " +
             std::to_string(kt::kMediumLongSplit + kBorderReach) +
             " units), where the halves of a short and a medium wave, or of a medium and a "
             "long one, add up: " + pairing});
  } else if (!coarse && r.blocks == 0 && r.dead_pilots > 0 && (f.scale == 0 || off <= speed_seen)) {
    // At a low rate the added halves fall on whole samples, off the borders;
    // what shows is that no pilot leads into a byte, though waves of the
    // format follow each.
    causes.push_back(
        {1.5, "Diagnosis: polarity or pairing. No block starts, though " +
                  std::to_string(r.dead_pilots) +
                  " pilot tone(s) run into waves of the format's lengths: " + pairing});
  }
  const double stray = (double)f.out_of_range / std::max(1L, f.waves);
  const double width = f.nominal_peak[0] >= 0 ? f.peaks[f.nominal_peak[0]].width : 0;
  if (stray > 0.03 || width > 4) {
    causes.push_back(
        {std::max(stray / 0.03, width / 4),
         "Diagnosis: noise. " + std::to_string(f.out_of_range) + " waves (" + Percent(stray) +
             ") lie out of range" +
             (f.nominal_peak[0] >= 0 ? ", the short peak is " + Fixed(width, 1) + " units wide" : "") +
             ": noise splits waves and blurs their lengths. Make the VOC again from the "
             "recording with tapeprep --threshold N, N above the noise, or make a cleaner "
             "recording (clean heads, the level up, no hum)."});
  }
  std::stable_sort(causes.begin(), causes.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& c : causes)
    if (c.first >= 1) out.push_back(std::move(c.second));
  if (out.size() > 1) out[1].replace(0, 9, "Also possible");
  if (out.size() > 2) out.resize(2);
  return out;
}

}  // namespace tapdecode
