// tapeprep's decisions on handmade measurements, and its filters and slicer
// on handmade samples: what each decides at the edges of its rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tapeprep.h"

using namespace tapeprep;

namespace {

TEST(Decisions, Channel) {
  struct Case {
    Channel asked;
    double mix, left, right;
    int pick;
    const char* reason;
  };
  const Case cases[] = {
      {Channel::kAuto, 0.5, 0.5, 0.5, 0, "at least 3/4 of the better channel"},
      {Channel::kAuto, 0.375, 0.5, 0.1, 0, "at least 3/4"},  // exactly 3/4
      {Channel::kAuto, 0.37, 0.5, 0.1, 1, "the mix is weaker than 3/4 of this channel"},
      {Channel::kAuto, 0.01, 0.2, 0.3, 2, "the mix is weaker"},
      {Channel::kLeft, 0.5, 0.1, 0.5, 1, "as asked"},
      {Channel::kMix, 0.0, 0.1, 0.5, 0, "as asked"},
  };
  for (const Case& c : cases) {
    const ChannelChoice r = ChooseChannel(c.asked, c.mix, c.left, c.right);
    EXPECT_EQ(r.pick, c.pick) << c.mix << " " << c.left << " " << c.right;
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
  }
}

TEST(Decisions, OffsetAndNoise) {
  Floor quiet{.level = 70, .hiss = 30, .still = 0, .quiet_mean = 3, .quiet_noise = 5, .quiet_fine = 2,
              .mean = 1, .fine = 7, .stretch_s = 0.01};
  OffsetAndNoise r = ChooseOffsetAndNoise(quiet, false);
  EXPECT_EQ(r.dc, 3);
  EXPECT_EQ(r.noise, 5);
  EXPECT_EQ(r.noise_from, "0.3 s of quiet stretches");
  // With hum taken out, the quiet stretches' RMS overstates the noise.
  r = ChooseOffsetAndNoise(quiet, true);
  EXPECT_EQ(r.noise, 2);
  EXPECT_EQ(r.noise_from, "0.3 s of quiet stretches, their finest detail");

  Floor silent{.level = 70, .hiss = 2, .still = 5, .still_mean = -1, .mean = 4, .fine = 7};
  r = ChooseOffsetAndNoise(silent, false);
  EXPECT_EQ(r.dc, -1);
  EXPECT_EQ(r.noise, 0);
  EXPECT_EQ(r.noise_from, "digital silence");

  Floor busy{.level = 70, .hiss = 0, .still = 0, .mean = 4, .fine = 7};
  r = ChooseOffsetAndNoise(busy, false);
  EXPECT_EQ(r.dc, 4);
  EXPECT_EQ(r.noise, 7);
  EXPECT_EQ(r.dc_from, "the mean");

  Floor nothing{.level = 0, .mean = 2};
  r = ChooseOffsetAndNoise(nothing, false);
  EXPECT_EQ(r.dc, 2);
  EXPECT_EQ(r.noise, 0);
}

TEST(Decisions, Hum) {
  EXPECT_TRUE(ChooseHum(3, 70, false).on);            // above 3 % of 70 (2.1)
  EXPECT_FALSE(ChooseHum(2, 70, false).on);
  EXPECT_FALSE(ChooseHum(0.5, 5, false).on);          // never below half a step
  EXPECT_TRUE(ChooseHum(0.51, 5, false).on);
  EXPECT_EQ(ChooseHum(30, 70, true).reason, "left in (--no-filter)");
}

OffsetAndNoise Noise(double noise, bool from_hiss) {
  OffsetAndNoise n;
  n.noise = noise;
  n.hiss = from_hiss;
  return n;
}

TEST(Decisions, LowPassIsTriedOnWhiteNoiseOnly) {
  const OffsetAndNoise hiss = Noise(10, true);
  EXPECT_TRUE(ChooseLowPassCandidate(hiss, 9, true, false).candidate);
  EXPECT_EQ(ChooseLowPassCandidate(hiss, 4, true, false).reason,
            "no low-pass: the noise lies within the waves' band");
  EXPECT_FALSE(ChooseLowPassCandidate(hiss, 9, false, false).candidate);
  EXPECT_FALSE(ChooseLowPassCandidate(hiss, 9, true, true).candidate);
  const OffsetAndNoise none = Noise(0, true);
  EXPECT_EQ(ChooseLowPassCandidate(none, 0, true, false).reason, "no low-pass: no noise");
  // Noise from the waves' own finest detail is high-frequency by its measure.
  const OffsetAndNoise waves = Noise(10, false);
  EXPECT_TRUE(ChooseLowPassCandidate(waves, 0, true, false).candidate);
}

TEST(Decisions, ThresholdCandidatesAndChoice) {
  // The rule: 4 x the noise, at most half the waves' RMS; lower ones beside it.
  std::vector<Candidate> c = ThresholdCandidates(5, 70, true, 0.4, 0.8, -1, false);
  ASSERT_EQ(c.size(), 10u);
  EXPECT_DOUBLE_EQ(c[0].threshold, 20);
  EXPECT_FALSE(c[0].lowpass);
  EXPECT_LT(c[1].threshold, c[0].threshold);
  EXPECT_TRUE(c[5].lowpass);
  EXPECT_DOUBLE_EQ(c[5].threshold, 8);  // 4 x 5 x 0.4
  EXPECT_STREQ(c[0].rule, "4 x the noise");
  const Candidate capped = ThresholdCandidates(20, 70, false, 1, 1, -1, false)[0];
  EXPECT_DOUBLE_EQ(capped.threshold, 35);
  EXPECT_STREQ(capped.rule, "half the waves' RMS");
  EXPECT_EQ(ThresholdCandidates(20, 70, true, 1, 1, 12, false).size(), 1u);
  EXPECT_EQ(ThresholdCandidates(0, 70, true, 1, 1, -1, false).size(), 1u);
  EXPECT_EQ(ThresholdCandidates(20, 70, true, 1, 1, -1, true)[0].threshold, 0);

  auto shapes = [](std::vector<double> clear, double leader = 48) {
    std::vector<Shape> s;
    for (double v : clear) s.push_back(Shape{.leader = leader, .clear = v});
    return s;
  };
  std::vector<Candidate> three = ThresholdCandidates(5, 70, false, 1, 1, -1, false);
  three.resize(3);
  // The clearest wins; a gain within 0.2 % keeps the earlier candidate.
  EXPECT_EQ(ChooseThreshold(three, shapes({0.95, 0.99, 0.97}), -1, false, 5).pick, 1u);
  ThresholdChoice same = ChooseThreshold(three, shapes({0.990, 0.991, 0.9915}), -1, false, 5);
  EXPECT_EQ(same.pick, 0u);
  EXPECT_EQ(same.reason, "the most tape-like waves, by today's rule: 4 x the noise");
  // No leader, or nothing like the format: today's rule, said so.
  ThresholdChoice none = ChooseThreshold(three, shapes({0.2, 0.9, 0.3}, 0), -1, false, 5);
  EXPECT_EQ(none.pick, 0u);
  EXPECT_EQ(none.reason, "no Kernal waves found: today's rules, 4 x the noise");
  EXPECT_EQ(ChooseThreshold(three, shapes({0.2, 0.3, 0.4}), -1, false, 5).reason,
            "no Kernal waves found: today's rules, 4 x the noise");
  EXPECT_EQ(ChooseThreshold(three, shapes({0.5, 0.9, 0.3}), 10, false, 5).reason, "as asked");
}

TEST(Decisions, PolaritySureOnlyOnEnoughEvidence) {
  struct Case {
    uint64_t off_high, off_low;
    bool invert, sure;
  };
  // Pairs of 10000 each way; the surplus over the noise of the counts.
  const Case cases[] = {
      {2000, 100, true, true},  // the low-first pairing splits evenly: each wave starts low
      {100, 2000, false, true},
      {1049, 1000, true, false},  // a surplus under 50 waves tells nothing
      // 5 standard deviations: 237 / sqrt(2237) = 5.01, 236 / sqrt(2236) = 4.99
      {1237, 1000, true, true},
      {1236, 1000, true, false},
      {0, 49, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.off_high) + " against " + std::to_string(c.off_low));
    const PolarityChoice r = ChoosePolarity(Polarity::kAuto, c.off_high, 10000, c.off_low, 10000);
    EXPECT_EQ(r.invert, c.invert);
    EXPECT_EQ(r.sure, c.sure);
    EXPECT_EQ(r.reason, c.sure ? "sure" : "unsure: the halves tell little apart");
  }
  EXPECT_FALSE(ChoosePolarity(Polarity::kKeep, 100, 10000, 2000, 10000).invert);
  EXPECT_TRUE(ChoosePolarity(Polarity::kInvert, 2000, 10000, 100, 10000).invert);
}

TEST(Decisions, RateFromTheLeader) {
  struct Case {
    double leader, speed;
    bool automatic;
    double rate;
    const char* reason;
    bool warns;
  };
  const Case cases[] = {
      {0, 0, false, 44100, "as recorded; no leader found", false},
      {48 * 1.029, 0, false, 44100, "as recorded: the leader is within 3 %", false},
      {48 * 1.031, 0, false, 44100 * 1.031, "the leader restored: the tape ran at 0.970", false},
      {48 * 0.92, 0, false, 44100 * 0.92, "the leader restored: the tape ran at 1.087", false},
      {48 * 1.15, 0, false, 44100 * 1.15, "the leader restored", false},
      {48 * 1.151, 0, false, 44100, "as recorded; leader waves 55.2", true},
      {48 * 0.8, 0, false, 44100, "as recorded", true},
      {48 * 1.08, 1, false, 44100, "--speed 1.000; leader waves 51.8", false},
      {48 * 1.08, 1.1, false, 44100 / 1.1, "--speed 1.100", false},
      {48 * 1.3, 0, true, 44100 * 1.3, "--speed auto: the tape ran at 0.769", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const RateChoice r = ChooseRate(44100, c.leader, c.speed, c.automatic);
    EXPECT_NEAR(r.rate, c.rate, 1e-6);
    EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << r.reason;
    EXPECT_EQ(!r.warning.empty(), c.warns) << r.warning;
    EXPECT_FALSE(r.fail);
  }
  const RateChoice none = ChooseRate(44100, 0, 0, true);
  EXPECT_TRUE(none.fail);
  EXPECT_EQ(ChooseRate(44100, 48 * 0.8, 0, false).warning,
            "the leader's waves are -20.0 % off their nominal length, more than a deck's speed is: the "
            "recorded rate stays (--speed auto would state 35280 Hz)");
}

TEST(Decisions, ClippedFromATenthOfAPercent) {
  EXPECT_TRUE(Clipped(1000, 1000000));
  EXPECT_TRUE(Clipped(5000, 1000000));
  EXPECT_FALSE(Clipped(999, 1000000));
  EXPECT_FALSE(Clipped(0, 0));
}

TEST(Decisions, WarningsForWhatCannotBeMended) {
  struct Case {
    Mending m;
    std::vector<std::string> says;
  };
  const Mending fine{.clipped = 0, .samples = 100000, .halves = 5000, .threshold = 10, .level = 70,
                     .noise = 2, .rate = 44100};
  auto with = [&](auto set) {
    Mending m = fine;
    set(m);
    return m;
  };
  const Case cases[] = {
      {fine, {}},
      {with([](Mending& m) { m.clipped = 100; }), {"0.10 % of the samples at full scale: the recording is clipped"}},
      {with([](Mending& m) { m.halves = 63; }), {"no waves in the recording (none pass the threshold)"}},
      {with([](Mending& m) { m.halves = 64; }), {}},
      {with([](Mending& m) { m.halves = 10, m.threshold = 0; }), {"no waves in the recording"}},
      {with([](Mending& m) { m.noise = 17.6; }), {"the signal is too weak against the noise (waves RMS 70.00, noise RMS 17.60)"}},
      {with([](Mending& m) { m.noise = 17.5; }), {}},
      {with([](Mending& m) { m.rate = 15999; }), {"15999 Hz is below 16000 Hz"}},
      {with([](Mending& m) { m.rate = 16000; }), {}},
      {with([](Mending& m) { m.rate = 11025, m.clipped = 5000; }), {"5.00 %", "11025 Hz is below"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> w = Unmendable(c.m);
    ASSERT_EQ(w.size(), c.says.size()) << (w.empty() ? "" : w[0]);
    for (size_t k = 0; k < w.size(); ++k) EXPECT_EQ(w[k].rfind(c.says[k], 0), 0u) << w[k];
  }
}

TEST(Numbers, ClampedBeforeEveryConversion) {
  EXPECT_EQ(ClampToInt(std::nan(""), -5, 5), -5);
  EXPECT_EQ(ClampToInt(3e38, 0, 100), 100);
  EXPECT_EQ(ClampToInt(-3e38, 0, 100), 0);
  EXPECT_EQ(ClampToInt(std::numeric_limits<double>::infinity(), 0, 100), 100);
  EXPECT_EQ(ClampToInt(41.9, 0, 100), 41);
  EXPECT_EQ(LogHistogram::Bin(3e38), LogHistogram::kBins);
  EXPECT_EQ(LogHistogram::Bin(std::numeric_limits<double>::infinity()), LogHistogram::kBins);
  EXPECT_EQ(LogHistogram::Bin(std::nan("")), 0);
  EXPECT_EQ(LogHistogram::Bin(1e-30), 1);
  EXPECT_EQ(Seconds(1e15), "16666666666666 min 40.0 s");
  EXPECT_EQ(Seconds(59.9), "59.9 s");
  EXPECT_EQ(Seconds(60), "1 min 0.0 s");  // a minute on the dot is counted in minutes
  EXPECT_EQ(Seconds(61), "1 min 1.0 s");
  EXPECT_EQ(Seconds(59.96), "1 min 0.0 s");  // rounded before it is split
  EXPECT_EQ(Seconds(119.96), "2 min 0.0 s");
  EXPECT_EQ(Seconds(-1), "an unknown length");
}

// ---- The slicer and the filters ------------------------------------------------------

TEST(Slicer, ASampleExactlyAtTheThresholdKeepsItsSide) {
  struct Case {
    double threshold;
    std::vector<float> x;
    std::vector<bool> high;
  };
  const float t = 10;
  const Case cases[] = {
      // It starts high; exactly -t is not below -t, just below is.
      {t, {-t, std::nextafter(-t, -INFINITY)}, {true, false}},
      // Low: exactly t is not above t, just above is.
      {t, {-11, t, std::nextafter(t, INFINITY)}, {false, false, true}},
      {t, {-11, 0, 9.99f, -9.99f, 10.5f, -10}, {false, false, false, false, true, true}},
      // No threshold: the converter's rule, the mid-line and above is high.
      {0, {-0.001f, 0, -0.001f, 0.001f}, {false, true, false, true}},
  };
  for (const Case& c : cases) {
    Slicer s(c.threshold);
    for (size_t i = 0; i < c.x.size(); ++i) EXPECT_EQ(s.Next(c.x[i]), c.high[i]) << "sample " << i;
  }
}

// The slicer's samples in 8-bit steps from the mid-line: a channel, or the
// mean of all of them, less the offset (in steps of that signal), turned
// upside down where asked.
TEST(Source, StepsOfTheChannelOrTheMeanLessTheOffset) {
  struct Case {
    Signal s;
    int channels;
    std::vector<float> frames;
    std::vector<float> steps;
  };
  const Case cases[] = {
      {{.channel = 0}, 1, {0.5f, -0.25f}, {64, -32}},
      {{.channel = 0, .dc = 8}, 1, {0.5f}, {56}},
      {{.channel = 1, .invert = true}, 2, {0.9f, 0.5f}, {-64}},
      {{.channel = -1}, 2, {0.5f, 0.25f, -1, 0}, {48, -64}},
      {{.channel = -1, .dc = 16}, 2, {0.5f, 0.25f}, {32}},
      {{.channel = -1, .dc = 4, .invert = true}, 3, {0.25f, 0.25f, 0.25f}, {-28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.s.channel) + " of " + std::to_string(c.channels));
    std::vector<float> out(c.steps.size());
    Source(c.s, c.channels).Take(c.frames.data(), (int)out.size(), out.data());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.steps[i], 1e-4) << "frame " << i;
  }
}

// An impulse through a symmetric filter comes out symmetric about the
// filter's stated delay: a delay one sample off shows as a lopsided response.
template <class Filter>
void ExpectSymmetricAboutDelay(Filter& f, size_t length) {
  std::vector<float> x(length, 0.0f);
  x[0] = 1;
  f.Run(x.data(), (int)x.size());
  const size_t d = f.delay();
  ASSERT_LT(2 * d + 1, length);
  for (size_t k = 1; k <= d; ++k) EXPECT_NEAR(x[d - k], x[d + k], 1e-6) << "at " << k;
  for (size_t k = 2 * d + 1; k < length; ++k) EXPECT_NEAR(x[k], 0, 1e-6) << "at " << k;
}

TEST(Filters, HumFilterDelaysByExactlyItsDelay) {
  for (int rate : {22050, 44100, 48000, 96000}) {
    SCOPED_TRACE(rate);
    HumFilter h(rate);
    EXPECT_EQ(h.delay(), (size_t)(rate * 0.0025) / 2 + (size_t)(rate * 0.002) / 2);
    ExpectSymmetricAboutDelay(h, 2 * h.delay() + 50);
  }
}

TEST(Filters, LowPassDelaysByExactlyItsDelayAndCutsNearThreeKilohertz) {
  for (int rate : {22050, 44100, 48000, 96000}) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(LowPass::Fits(rate));
    LowPass l(rate);
    ExpectSymmetricAboutDelay(l, 2 * l.delay() + 50);
    EXPECT_GT(l.cutoff(), 2400);
    EXPECT_LT(l.cutoff(), 3800);
    // Passes the short wave, stops most of white noise.
    EXPECT_GT(l.wave_gain(), 0.6);
    EXPECT_LT(l.noise_gain(), 0.6);
    // The noise gain is what white noise shows through it.
    LowPass run(rate);
    std::vector<float> x(200000);
    uint32_t seed = 1;
    double in = 0, out = 0;
    for (float& v : x) {
      seed = seed * 1664525 + 1013904223;
      v = (float)((seed >> 8) / 16777216.0 - 0.5);
      in += (double)v * v;
    }
    run.Run(x.data(), (int)x.size());
    for (float v : x) out += (double)v * v;
    EXPECT_NEAR(std::sqrt(out / in), l.noise_gain(), 0.02);
  }
  EXPECT_FALSE(LowPass::Fits(8000));
}

// ---- Shapes of waves -------------------------------------------------------------------

Pairing Waves(std::vector<std::pair<double, int>> lengths) {
  Pairing p;
  for (const auto& [units, n] : lengths)
    for (int k = 0; k < n; ++k) p.Add(0, units / 2, units / 2, 1);
  return p;
}

TEST(Shapes, MeasuredAgainstTheFormatAfterTheLeader) {
  // A tape 8 % slow: every length 8 % long; the leader scales them back.
  const Pairing slow = Waves({{48 * 1.08, 4000}, {66 * 1.08, 500}, {86 * 1.08, 300}, {150, 200}});
  const Shape s = MeasureShape(slow);
  EXPECT_NEAR(s.leader, 48 * 1.08, 0.2);
  EXPECT_NEAR(s.clear, 4800.0 / 5000, 1e-9);
  // Lengths between the windows' middles are not clear.
  const Shape blurred = MeasureShape(Waves({{48, 4000}, {60, 500}, {73, 500}}));
  EXPECT_NEAR(blurred.clear, 0.8, 1e-9);
  // No length that stands out: no leader.
  EXPECT_EQ(MeasureShape(Waves({{30, 100}, {60, 100}, {90, 100}, {120, 100}})).leader, 0);
}

}  // namespace
