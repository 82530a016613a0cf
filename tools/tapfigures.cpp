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
//   - noise: waves split into short bits out of range, peaks widen; behind
//     a threshold that holds it out, crossings move at random and bytes
//     break all over the tape while the peaks stay narrow;
//   - a low sampling rate: lengths fall on a few values, a sample apart;
//   - a pilot tone alone: short waves and nothing else.
// The pilot tones are the yardstick: one length repeated thousands of
// times, which neither a pairing nor noise moves, only the tape's speed.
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
// Half a second of short waves at the least: less is no pilot.
constexpr long kLeastPilot = 64;
// A sample this many units long or longer: a recording too slow (12000 Hz
// gives 10.3).
constexpr int kCoarseStep = 10;
// The blocks' waves on the borders beyond this share: halves paired.
constexpr double kPairedShare = 0.10;
// Beyond these, noise: waves split or merged among all, a short peak
// this wide.
constexpr double kSplitShare = 0.01, kMergedShare = 0.01, kWidePeak = 4;
// Breaks in this many places, spread over a tenth of the tape or more,
// are noise's; a crease or a dropout breaks the format in one place or a
// few.
constexpr double kScatteredPlaces = 8;
constexpr size_t kPlaceApart = 200;  // waves: ten bytes
// Losses that neither copy makes good, on a tape whose figures point to no
// cause, are the diagnosis (a weight above 1 names it), and so many are named.
constexpr double kDropoutWeight = 2;
constexpr size_t kDropoutsNamed = 4;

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

// Pilot tones, gaps and trailers, window by window: a window whose waves
// nearly all lie near their median, and lie close together there (within
// a sample's dither), a median near the short length, is one. A wave that
// noise split, or two, does not end a pilot; the blocks mix two lengths or
// more and never make one, nor do the paired halves of a block (57, with
// 48 and 66 among them).
constexpr size_t kPilotWindow = 64;
constexpr double kPilotReach = 0.3;  // of the median
constexpr size_t kPilotAlike = 54;   // of kPilotWindow
constexpr double kPilotSpread = 2;   // mean distance from their mean, in units, at a fine rate

void MeasurePilots(const std::vector<uint8_t>& waves, Figures& f) {
  // At a low rate a pilot's waves alternate between two lengths a sample
  // apart.
  const double spread = std::max(kPilotSpread, f.step / 2.0 + 0.5);
  double sum = 0;
  uint8_t w[kPilotWindow];
  for (size_t at = 0; at < waves.size(); at += kPilotWindow) {
    const size_t n = std::min(kPilotWindow, waves.size() - at);
    bool pilot = false;
    long alike = 0;
    double alike_sum = 0;
    if (n == kPilotWindow) {
      std::copy(waves.begin() + (long)at, waves.begin() + (long)(at + n), w);
      std::nth_element(w, w + n / 2, w + n);
      const double median = w[n / 2];
      if (median >= kt::kShort * 0.7 && median <= kt::kShort * 1.4) {
        for (size_t k = at; k < at + n; ++k)
          if (std::abs(waves[k] - median) <= kPilotReach * median) ++alike, alike_sum += waves[k];
        double distance = 0;
        const double mean = alike ? alike_sum / alike : 0;
        for (size_t k = at; k < at + n; ++k)
          if (std::abs(waves[k] - median) <= kPilotReach * median) distance += std::abs(waves[k] - mean);
        pilot = alike >= (long)kPilotAlike && distance / alike <= spread;
      }
    }
    if (pilot) {
      f.pilot_waves += alike;
      sum += alike_sum;
      continue;
    }
    for (size_t k = at; k < at + n; ++k) {
      ++f.block_histogram[waves[k]];
      if (waves[k] >= kt::kShortest && waves[k] <= kt::kLongest) ++f.block_waves;
    }
  }
  if (f.pilot_waves >= kLeastPilot) f.pilot = sum / f.pilot_waves;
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
  for (int v = 1; v < kt::kShortest; ++v) f.splinters += f.histogram[v];
  for (int v = kt::kLongest + 1; v < 256; ++v) f.overlong += f.histogram[v];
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
  MeasurePilots(waves, f);
  // At a rate near 22050 Hz, with a few lengths between the ones whole
  // samples give, each peak falls on two or three of them: smooth over one
  // step, so that it stays one peak. At lower rates the peaks lie too close
  // to their neighbours for that, and the histogram shows the lengths as
  // they are.
  const int reach = f.step >= 4 && f.step < 7 ? f.step : 2;
  f.peaks = FindPeaks(f.histogram, in_range, reach);

  // The short peak: the one at the pilot's length where a pilot is found,
  // else the tallest near 48 units (pilots and gaps are mostly short
  // waves). Its scale tells where the others should be. Where the blocks
  // outweigh the pilots, a peak of paired halves on a border can be the
  // tallest near 48: the pilot does not move.
  int best = -1;
  for (size_t i = 0; i < f.peaks.size(); ++i) {
    const Peak& p = f.peaks[i];
    if (f.pilot > 0) {
      if (std::abs(p.units - f.pilot) <= f.pilot * 0.04 &&
          (best < 0 || std::abs(p.units - f.pilot) < std::abs(f.peaks[best].units - f.pilot)))
        best = (int)i;
    } else if (p.units >= kt::kShort * 0.7 && p.units <= kt::kShort * 1.4 &&
               (best < 0 || p.count > f.peaks[best].count)) {
      best = (int)i;
    }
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
    // One peak alone may be anything short; two that agree are a scale,
    // and so is a pilot's.
    if (found >= 2) f.scale = ratios / found;
    else if (f.pilot > 0) f.scale = scale;
  }

  // The borders where paired halves fall, moved as the pilot moved.
  const double pace = f.pilot > 0 ? f.pilot / kt::kShort : 1;
  long border = 0;
  for (int split : {kt::kShortMediumSplit, kt::kMediumLongSplit}) {
    const int centre = (int)std::lround(split * pace);
    for (int v = centre - kBorderReach; v <= centre + kBorderReach; ++v)
      if (v >= 1 && v < 256) border += f.block_histogram[v];
  }
  f.on_borders = f.block_waves ? (double)border / f.block_waves : 0;
  return f;
}

namespace {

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

namespace {

// The fixes name the recording IN.wav and the VOC IN.voc. A VOC states its
// rate either exactly (tapeprep's) or as a time constant of 256 - 10^6 /
// rate (sox's and ffmpeg's), which turns 44100 Hz into 43478: the sox lines
// write 40000 Hz, which a time constant holds exactly, so that no rate is
// lost on the way.
const char kSoxVoc[] = "sox -D IN.voc -r 40000 OUT.voc";
const char kSoxWav[] = "sox -D IN.wav -b 8 -e unsigned-integer -r 40000 OUT.voc";
const char kWithoutTapeprep[] = " For a VOC made without tapeprep: ";

std::string PairingFix() {
  return std::string("Make the VOC again with the signal turned over: tapeprep --invert IN.wav "
                     "(or tapeprep --no-invert IN.wav where tapeprep's report says it inverted "
                     "it). A VOC made without tapeprep: Put silence in front (") +
         kSoxVoc + " pad 0.01), and if that is not enough invert it too (" + kSoxVoc +
         " vol -1 pad 0.01); then convert again.";
}

std::string SpeedFix(double scale) {
  return "Make the VOC again at the tape's own speed: tapeprep --speed auto IN.wav (or "
         "tapeprep --speed " + Fixed(1 / scale, 3) + " IN.wav)." + kWithoutTapeprep + kSoxVoc +
         " speed " + Fixed(scale, 3) + "; then convert again.";
}

// The places where the format breaks: breaks closer than kPlaceApart
// waves to the one before are one place.
size_t BreakPlaces(const std::vector<size_t>& errors) {
  size_t places = 0;
  for (size_t k = 0; k < errors.size(); ++k)
    if (k == 0 || errors[k] >= errors[k - 1] + kPlaceApart) ++places;
  return places;
}

}  // namespace

ThresholdAdvice ThresholdWay(const Figures& f) {
  // Noise that crosses the mid-line between two crossings of the signal
  // splits a wave into pieces shorter than the short window: a threshold
  // above the noise keeps them whole. Where no wave splits, the threshold
  // already holds the noise out, and what breaks the bytes is crossings
  // moved at random: a threshold high on the wave's flank, where it rises
  // slowly, moves them most, and weak waves that do not reach it merge
  // with their neighbours into waves longer than the long window. A lower
  // one catches the wave nearer the mid-line, where it is steepest.
  const double split = (double)f.splinters / std::max(1L, f.waves);
  if (split >= kSplitShare && f.splinters > f.overlong)
    return {Threshold::kHigher, std::to_string(f.splinters) + " waves shorter than the short "
                                "window: noise splits waves where it crosses the mid-line"};
  std::string why;
  if (f.overlong > 0)
    why = std::to_string(f.overlong) + (f.overlong == 1 ? " wave" : " waves") +
          " longer than the long window, merged where the signal fell short of the threshold, "
          "and ";
  why += "only " + std::to_string(f.splinters) + " split: a threshold holds the noise out, "
         "and the noise moves the crossings instead";
  return {Threshold::kLower, why};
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
            "alone: tapeprep --channel left IN.wav (or --channel right)." +
            kWithoutTapeprep + kSoxWav + " remix 1 (remix 2 for the right channel)."};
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
  // Below some 12000 Hz (a sample of 10 units or more) the peaks, and waves
  // on the borders, sit where whole samples put them: neither tells a speed
  // or a pairing.
  const bool coarse = f.step >= kCoarseStep;
  if (coarse) {
    const int rate = (int)std::lround(kt::kClockHz / kt::kCyclesPerUnit / f.step / 100) * 100;
    causes.push_back(
        {10, "Diagnosis: a recording too slow to tell the waves apart. The lengths fall on a "
             "few values " + std::to_string(f.step) + " units apart, one sample each (a rate "
             "of about " + std::to_string(rate) + " Hz): short, medium and long waves differ "
             "by less than two samples. Record the tape again at 16000 Hz or more (44100 Hz "
             "is best); no conversion brings back what the samples missed."});
  }
  if (!coarse && f.scale != 0 && off > speed_seen) {
    causes.push_back(
        {off / speed_seen,
         "Diagnosis: speed. The peaks sit at " + Fixed(f.scale, 3) +
             " of their nominal lengths (" + PeakList(f) + "): " + SpeedWords(f.scale) + ". " +
             SpeedFix(f.scale)});
  }
  // The pilot keeps its length when halves pair across neighbours, and the
  // borders are taken at its scale: a speed does not hide a pairing, nor
  // a pairing pass for a speed.
  const int lo = (int)std::lround(kt::kShortMediumSplit * (f.pilot > 0 ? f.pilot / kt::kShort : 1));
  const int hi = (int)std::lround(kt::kMediumLongSplit * (f.pilot > 0 ? f.pilot / kt::kShort : 1));
  if (!coarse && f.on_borders > kPairedShare) {
    causes.push_back(
        {2 * f.on_borders / kPairedShare,
         "Diagnosis: polarity or pairing. " + Percent(f.on_borders) +
             " of the waves in the blocks sit on the borders between the windows (" +
             std::to_string(lo - kBorderReach) + " to " + std::to_string(lo + kBorderReach) +
             " and " + std::to_string(hi - kBorderReach) + " to " +
             std::to_string(hi + kBorderReach) + " units" +
             (f.pilot > 0 ? ", for a pilot of " + Fixed(f.pilot, 1) : std::string()) +
             "), where the halves of a short and a medium wave, or of a medium and a long "
             "one, add up: each wave of the TAP holds the halves of two neighbours, because "
             "the first half of each wave lies on the other side of the mid-line from the "
             "recording's silence. " + PairingFix()});
  } else if (!coarse && r.blocks == 0 && r.dead_pilots > 0 && (f.scale == 0 || off <= speed_seen)) {
    // At a low rate the added halves fall on whole samples, off the borders;
    // what shows is that no pilot leads into a byte, though waves of the
    // format follow each.
    causes.push_back(
        {1.5, "Diagnosis: polarity or pairing. No block starts, though " +
                  std::to_string(r.dead_pilots) +
                  " pilot tone(s) run into waves of the format's lengths: each wave of the TAP "
                  "holds the halves of two neighbours. " + PairingFix()});
  }
  // Noise: pieces of split waves below the short window, waves merged
  // above the long one, a wide short peak, or breaks spread all over the
  // tape. The peaks of heavy hiss stay narrow; its sign is the bytes that
  // break at random, in many places.
  const double split = (double)f.splinters / std::max(1L, f.waves);
  const double merged = (double)f.overlong / std::max(1L, f.waves);
  const double width = f.nominal_peak[0] >= 0 ? f.peaks[f.nominal_peak[0]].width : 0;
  // A speed or a pairing breaks every byte, and a reader that finds the
  // byte markers again then breaks all over the tape: the places tell noise
  // only where nothing else explains them.
  const bool spread = causes.empty() && !r.errors.empty() &&
                      r.errors.back() - r.errors.front() >= (size_t)f.waves / 10;
  const size_t places = spread ? BreakPlaces(r.errors) : 0;
  const double noise = std::max({split / kSplitShare, merged / kMergedShare, width / kWidePeak,
                                 (double)places / kScatteredPlaces});
  if (noise >= 1) {
    const ThresholdAdvice way = ThresholdWay(f);
    std::string signs = way.reason;
    if (f.nominal_peak[0] >= 0) signs += "; the short peak is " + Fixed(width, 1) + " units wide";
    if (places >= kScatteredPlaces / 2) {
      signs += "; the format breaks in " + std::to_string(places) + " places spread over the tape";
      if (r.time)
        signs += " (" + Clock(r.time->At(r.errors.front())) + " to " +
                 Clock(r.time->At(r.errors.back())) + ")";
    }
    const bool lower = way.way == Threshold::kLower;
    causes.push_back(
        {noise,
         "Diagnosis: noise. " + signs + ". Make the VOC again from the recording with a " +
             (lower ? "lower" : "higher") + " threshold: tapeprep --threshold N IN.wav, N " +
             (lower ? "below" : "above") + " the threshold tapeprep's report gives (" +
             (lower ? "half of it, then less" : "half as much again, then more") +
             "); a VOC made without tapeprep has none: make it with tapeprep IN.wav. Or make "
             "a cleaner recording (clean heads, the level up, no hum)."});
  }
  // Dropouts: bytes that neither copy holds, where the figures are a good
  // tape's. Where a speed, a pairing or noise is found, every byte breaks
  // and the losses are its consequence, not a cause of their own.
  std::vector<std::string> lost;
  if (causes.empty()) {
    auto bytes = [](size_t first, size_t count) {
      return count == 1 ? "byte " + std::to_string(first)
                        : "bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1);
    };
    auto at = [&](const Dropout& d) {
      return r.time ? " at " + Clock(r.time->At(d.wave)) : std::string();
    };
    auto record = [](const Dropout& d) {
      return "program " + std::to_string(d.program) + "'s " + (d.header ? "header" : "data");
    };
    // The same bytes lost by the other copy of the record: the stretch both lost.
    auto twin = [&](const Dropout& d) -> const Dropout* {
      for (const Dropout& e : r.dropouts)
        if (!e.recovered && !e.cut && e.copy != d.copy && e.program == d.program && e.header == d.header &&
            e.first_byte < d.first_byte + d.count && d.first_byte < e.first_byte + e.count)
          return &e;
      return nullptr;
    };
    for (const Dropout& d : r.dropouts) {
      if (d.recovered || d.cut) continue;
      const Dropout* e = twin(d);
      if (e == nullptr) {
        lost.push_back("copy " + std::to_string(d.copy) + " of " + record(d) + " lost " +
                       bytes(d.first_byte, d.count) + at(d) + ", and no other copy holds them");
      } else if (d.copy == 1) {
        const size_t first = std::max(d.first_byte, e->first_byte);
        const size_t stop = std::min(d.first_byte + d.count, e->first_byte + e->count);
        lost.push_back("both copies of " + record(d) + " lost " + bytes(first, stop - first) +
                       " (copy 1" + at(d) + ", copy 2" + at(*e) + ")");
      }
    }
  }
  if (!lost.empty()) {
    std::string where;
    for (size_t k = 0; k < lost.size() && k < kDropoutsNamed; ++k)
      where += (k ? "; " : "") + lost[k];
    if (lost.size() > kDropoutsNamed) where += "; and " + std::to_string(lost.size() - kDropoutsNamed) + " more";
    causes.push_back(
        {kDropoutWeight,
         "Diagnosis: dropouts. " + std::to_string(lost.size()) + " loss(es) that the other "
             "copy does not make good: " + where + ". The signal drops out there: record that "
             "part of the tape again (clean the heads, play the tape through once to smooth "
             "it), or try another copy of it."});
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
