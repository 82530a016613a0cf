// Half-wave measurement and the conversion of samples to TAP units.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"

using namespace kit;

namespace {

// Every half-wave GetPulse measures, up to and including the first 0.
std::vector<int> Runs(const Bytes& samples) {
  ResetConverterState();
  std::vector<char> mem(samples.begin(), samples.end());
  raw = mem.data();
  rawlen = (int32_t)samples.size();
  std::vector<int> runs;
  for (int guard = 0; guard <= rawlen + 1; ++guard) {
    int r = GetPulse();
    EXPECT_EQ(r, cur - last);
    runs.push_back(r);
    if (r == 0) break;
  }
  EXPECT_EQ(cur, rawlen);
  raw = nullptr;
  ResetConverterState();
  return runs;
}

}  // namespace

TEST(GetPulse, MeasuresRunsOnEachSideOfTheMidLine) {
  struct Case {
    const char* what;
    Bytes samples;
    std::vector<int> runs;
  } cases[] = {
      {"empty recording", "", {0}},
      {"begins low", Samples({0, 127, 128, 255, 50}), {2, 2, 1, 0}},
      {"begins high; 128 is high", Samples({128, 200, 127, 128}), {2, 1, 1, 0}},
      {"127 and 128 alternating", Samples({127, 128, 127, 128, 127}), {1, 1, 1, 1, 1, 0}},
      {"all on one side", Bytes(1000, '\x05'), {1000, 0}},
      {"a single sample", Samples({255}), {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Runs(c.samples), c.runs) << c.what;
}

TEST(GetPulse, AtTheEndLeavesCurAndReturnsZero) {
  ResetConverterState();
  char mem[] = {10, 10};
  raw = mem;
  rawlen = 2;
  EXPECT_EQ(GetPulse(), 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetPulse(), 0);
    EXPECT_EQ(cur, 2);
    EXPECT_EQ(last, 2);
  }
  raw = nullptr;
  ResetConverterState();
}

static int PulseAt(int32_t r, int pulse) {
  rate = r;
  int v = PulseLen(pulse);
  rate = 0;
  return v;
}

TEST(PulseLen, ConvertsSamplesToUnitsAtCommonRates) {
  struct Row {
    int32_t rate;
    int units[5];  // for 1, 2, 3, 10 and 46 samples
  } rows[] = {
      {11025, {11, 22, 33, 111, 513}},
      {22050, {5, 11, 16, 55, 256}},
      {44100, {2, 5, 8, 27, 128}},
      {48000, {2, 5, 7, 25, 118}},
  };
  const int pulses[5] = {1, 2, 3, 10, 46};
  for (const Row& row : rows)
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(PulseAt(row.rate, pulses[i]), row.units[i]) << row.rate << " Hz, " << pulses[i];
}

TEST(PulseLen, MultipliesBeforeItDivides) {
  // One second is 123156 units at every rate; dividing first gives 123155 at
  // 11111 Hz.
  for (int32_t r : {1, 7, 8000, 11025, 11111, 22050, 22222, 43478, 44100, 45454, 48000,
                    123156, 1000000, 268435455})
    EXPECT_EQ(PulseAt(r, r), 123156) << r;
  EXPECT_EQ(PulseAt(44100, 0), 0);
  EXPECT_EQ(PulseAt(123156, 1), 1);
  EXPECT_EQ(PulseAt(123157, 1), 0);

  // The result is the exact truncated quotient wherever it fits an int.
  std::mt19937 gen(1234);
  std::uniform_int_distribution<int32_t> rates(1, 268435455), pulses(0, INT_MAX);
  for (int i = 0; i < 20000; ++i) {
    int32_t r = i % 2 ? rates(gen) : (int32_t)(gen() % 200000 + 1);
    int32_t p = i % 3 ? pulses(gen) : (int32_t)(gen() % 100000);
    int64_t q = (int64_t)p * 985248 / ((int64_t)r * 8);
    if (q > INT_MAX) continue;
    ASSERT_EQ(PulseAt(r, p), q) << "rate " << r << " pulse " << p;
  }
}

TEST(PulseLen, AHalfWaveBeyondTheIntRangeStaysLarge) {
  // 17438 seconds at 1 Hz no longer fits an int: it must still count as a
  // wave of 256 units or more, never wrap to a small or negative value.
  EXPECT_EQ(PulseAt(1, 17438), INT_MAX);
  EXPECT_EQ(PulseAt(1, INT_MAX), INT_MAX);
  EXPECT_EQ(PulseAt(8000, INT_MAX), INT_MAX);
  EXPECT_EQ(PulseAt(1, 17437), 17437 * 123156);
  // Rates the reader refuses give no units at all, never a wrapped 8 * rate.
  for (int32_t r : {0, -1, kMaxRate + 1, INT32_MAX}) EXPECT_EQ(PulseAt(r, 1), INT_MAX) << r;
  EXPECT_EQ(PulseAt(kMaxRate, 1 << 20), (int)((int64_t{1} << 20) * 985248 / (int64_t{kMaxRate} * 8)));
}
