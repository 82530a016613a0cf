// The decisions: each takes what the passes measured and returns its value
// with the reason that is printed beside it.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tapeprep.h"

namespace tapeprep {

int ClampToInt(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;  // NaN too
  if (v >= hi) return hi;
  return (int)v;
}

std::string Fixed(double v, int digits) {
  if (!std::isfinite(v)) return v > 0 ? "inf" : v < 0 ? "-inf" : "nan";
  if (std::fabs(v) < 0.5 * std::pow(10.0, -digits)) v = 0;  // no "-0.00"
  char b[64];
  snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

std::string Seconds(double s) {
  char b[64];
  if (!(s >= 0) || !std::isfinite(s)) return "an unknown length";
  // Rounded to the tenth that is printed before it is split, so that 59.96 s
  // is "1 min 0.0 s", never "60.0 s", nor 119.96 s "1 min 60.0 s".
  const double tenths = std::round(s * 10);
  if (tenths < 600) snprintf(b, sizeof b, "%.1f s", tenths / 10);
  else snprintf(b, sizeof b, "%.0f min %.1f s", std::floor(tenths / 600), std::fmod(tenths, 600) / 10);
  return b;
}

// ---- Channel -------------------------------------------------------------------

namespace {
// The mix is taken where its waves are at least this part of the better
// channel's: mixing adds the channels' waves and averages their noise.
constexpr double kMixShare = 0.75;
}  // namespace

ChannelChoice ChooseChannel(Channel asked, double mix, double left, double right) {
  const int better = right > left ? 2 : 1;
  switch (asked) {
    case Channel::kMix: return {0, "as asked"};
    case Channel::kLeft: return {1, "as asked"};
    case Channel::kRight: return {2, "as asked"};
    case Channel::kAuto: break;
  }
  if (mix >= kMixShare * (better == 2 ? right : left)) return {0, "at least 3/4 of the better channel"};
  return {better, "the mix is weaker than 3/4 of this channel"};
}

// ---- Offset, noise and hum ------------------------------------------------------

OffsetAndNoise ChooseOffsetAndNoise(const Floor& f, bool hum) {
  OffsetAndNoise r;
  if (f.level <= 0) {
    r.dc = f.mean;
    r.dc_from = "the mean";
    r.noise_from = "digital silence";
  } else if (f.hiss >= 3) {
    r.hiss = true;
    r.dc = f.quiet_mean;
    r.noise = f.quiet_noise;
    r.dc_from = "the quiet stretches";
    r.noise_from = Fixed((double)f.hiss * f.stretch_s) + " s of quiet stretches";
    // Their RMS holds the hum that the filter takes out; their curvature
    // hardly does.
    if (hum && f.quiet_fine < r.noise) {
      r.noise = f.quiet_fine;
      r.noise_from += ", their finest detail";
    }
  } else if (f.still >= 1) {
    r.dc = f.still_mean;
    r.dc_from = "the silent stretches";
    r.noise_from = "digital silence";
  } else {
    r.dc = f.mean;
    r.noise = f.fine;
    r.dc_from = "the mean";
    r.noise_from = "the waves' finest detail (no quiet stretch)";
  }
  return r;
}

namespace {
// Hum and drift are taken out when the stretches' means swing by more than
// this many steps and this part of the waves' RMS.
constexpr double kDriftSteps = 0.5, kDriftShare = 0.03;
}  // namespace

HumChoice ChooseHum(double drift, double level, bool no_filter) {
  if (no_filter) return {false, "left in (--no-filter)"};
  if (drift > std::max(kDriftSteps, kDriftShare * level)) return {true, "taken out"};
  return {false, "none to take out"};
}

// ---- Threshold and filter ----------------------------------------------------------

namespace {
// Today's rule: this many times the noise's RMS, but no more than this part
// of the waves' RMS, so that weak waves still cross it.
constexpr double kNoiseFactor = 4, kLevelShare = 0.5;
// The rule's value and the lower ones tried beside it.
constexpr double kTried[] = {1, 0.75, 0.55, 0.4, 0.3};
// White hiss has about as much fine detail (curvature) as RMS; noise that
// a card or a deck already band-limited, far less.
constexpr double kWhite = 0.5;
// A candidate beats an earlier one only by more clear waves than this.
constexpr double kBetter = 0.002;
// The trial shows Kernal waves where its leader stands out and this share
// of them lies clear of the windows' edges.
constexpr double kTapeLike = 0.5;
}  // namespace

LowPassChoice ChooseLowPassCandidate(const OffsetAndNoise& n, double quiet_fine, bool fits,
                                     bool no_filter) {
  if (no_filter) return {false, "no low-pass (--no-filter)"};
  if (n.noise <= 0) return {false, "no low-pass: no noise"};
  if (!fits) return {false, "no low-pass: the rate leaves no room above the waves"};
  if (n.hiss && quiet_fine < kWhite * n.noise)
    return {false, "no low-pass: the noise lies within the waves' band"};
  return {true, ""};
}

std::vector<Candidate> ThresholdCandidates(double noise, double level, bool lowpass,
                                           double lowpass_noise_gain, double lowpass_wave_gain,
                                           double forced, bool no_filter) {
  std::vector<Candidate> c;
  auto add = [&](double t, bool lp, const char* rule = "") {
    Candidate k;
    k.threshold = t;
    k.lowpass = lp;
    k.rule = rule;
    c.push_back(k);
  };
  if (no_filter) {
    add(0, false);
  } else if (forced >= 0) {
    add(forced, false);
  } else if (noise <= 0) {
    add(0, false);
  } else {
    const bool by_noise = kNoiseFactor * noise <= kLevelShare * level;
    const double rule = by_noise ? kNoiseFactor * noise : kLevelShare * level;
    for (double m : kTried) add(rule * m, false, by_noise ? "4 x the noise" : "half the waves' RMS");
    if (lowpass) {
      const double low = std::min(kNoiseFactor * noise * lowpass_noise_gain,
                                  kLevelShare * level * lowpass_wave_gain);
      for (double m : kTried) add(low * m, true);
    }
  }
  return c;
}

ThresholdChoice ChooseThreshold(const std::vector<Candidate>& c, const std::vector<Shape>& shapes,
                                double forced, bool no_filter, double noise) {
  if (no_filter) return {0, "--no-filter: the plain mid-line"};
  if (forced >= 0) return {0, "as asked"};
  if (noise <= 0) return {0, "no noise: the plain mid-line"};
  size_t best = 0;
  bool tape = false;
  for (size_t k = 0; k < c.size() && k < shapes.size(); ++k) {
    tape |= shapes[k].leader > 0 && shapes[k].clear >= kTapeLike;
    if (shapes[k].clear > shapes[best].clear + kBetter) best = k;
  }
  const std::string rule = c[0].rule;
  if (!tape) return {0, "no Kernal waves found: today's rules, " + rule};
  if (best == 0) return {0, "the most tape-like waves, by today's rule: " + rule};
  return {best, "the most tape-like waves"};
}

// ---- Polarity ------------------------------------------------------------------------

double Evidence(uint64_t off_high, uint64_t off_low) {
  const double a = (double)off_high, b = (double)off_low;
  if (std::fabs(a - b) < 50) return 0;
  return std::fabs(a - b) / std::sqrt(a + b);
}

PolarityChoice ChoosePolarity(Polarity asked, uint64_t off_high, uint64_t pairs_high, uint64_t off_low,
                              uint64_t pairs_low) {
  PolarityChoice r;
  r.sure = Evidence(off_high, off_low) >= kSure;
  if (asked == Polarity::kInvert) {
    r.invert = true;
    r.reason = "--invert";
  } else if (asked == Polarity::kKeep) {
    r.reason = "--no-invert";
  } else {
    // The pairing whose waves split otherwise less often, as a share of its
    // waves, is the tape's.
    r.invert = (double)off_low * (double)pairs_high < (double)off_high * (double)pairs_low;
    r.reason = r.sure ? "sure" : "unsure: the halves tell little apart";
  }
  return r;
}

// ---- Rate ----------------------------------------------------------------------------------

RateChoice ChooseRate(int samplerate, double leader, double speed, bool speed_auto) {
  RateChoice r;
  const std::string measured =
      leader > 0 ? "leader waves " + Fixed(leader) + " units at the recording's rate, " +
                       std::to_string(kShort) + " nominal"
                 : "no leader found";
  const double off = leader > 0 ? leader / kShort - 1 : 0;
  const double restoring = samplerate * (leader > 0 ? leader / kShort : 1);
  r.rate = samplerate;
  if (speed_auto) {
    if (leader <= 0) {
      r.fail = true;
      r.reason = "--speed auto: no leader of short waves found";
      return r;
    }
    r.rate = restoring;
    r.reason = "--speed auto: the tape ran at " + Fixed(kShort / leader, 3) + " of its speed; " + measured;
  } else if (speed > 0) {
    r.rate = samplerate / speed;
    r.reason = "--speed " + Fixed(speed, 3) + "; " + measured;
  } else if (leader <= 0) {
    r.reason = "as recorded; " + measured;
  } else if (std::fabs(off) < kSpeedLeast) {
    r.reason = "as recorded: the leader is within 3 % of its length; " + measured;
  } else if (std::fabs(off) <= kSpeedMost) {
    r.rate = restoring;
    r.reason = "the leader restored: the tape ran at " + Fixed(kShort / leader, 3) + " of its speed; " +
               measured;
  } else {
    r.reason = "as recorded; " + measured;
    r.warning = "the leader's waves are " + Fixed(100 * off) +
                " % off their nominal length, more than a deck's speed is: the recorded rate stays "
                "(--speed auto would state " + std::to_string(std::lround(restoring)) + " Hz)";
  }
  return r;
}

bool Clipped(uint64_t clipped, uint64_t samples) {
  return samples > 0 && (double)clipped * 1000 >= (double)samples;
}

namespace {
constexpr uint64_t kFewestHalves = 64;  // fewer, and there are no waves
constexpr int kLowestRate = 16000;      // below, a short wave is a few samples
}  // namespace

std::vector<std::string> Unmendable(const Mending& m) {
  std::vector<std::string> w;
  if (Clipped(m.clipped, m.samples))
    w.push_back(Fixed(100.0 * (double)m.clipped / (double)m.samples, 2) +
                " % of the samples at full scale: the recording is clipped, record it at a lower level");
  if (m.halves < kFewestHalves)
    w.push_back(std::string("no waves in the recording") +
                (m.threshold > 0 && m.level > 0 ? " (none pass the threshold)" : ""));
  else if (m.noise > 0 && m.level < kNoiseFactor * m.noise)
    w.push_back("the signal is too weak against the noise (waves RMS " + Fixed(m.level, 2) + ", noise RMS " +
                Fixed(m.noise, 2) + "): parts of the tape may not convert");
  if (m.rate < kLowestRate)
    w.push_back(std::to_string(m.rate) +
                " Hz is below 16000 Hz: short, medium and long waves may no longer be told apart; record at "
                "44100 Hz");
  return w;
}

}  // namespace tapeprep
