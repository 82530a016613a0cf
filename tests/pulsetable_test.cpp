// The table of TAP units per half-wave length against PulseLen, which it
// must reproduce for every length: entry by entry up to where it stops, and
// from there on as the overflow every longer half-wave makes.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"
#include "wavescan.h"

using namespace kit;

namespace {

// Units(t, n) against PulseLen(n), both capped at 256: any half-wave of 256
// units or more makes the same data byte.
void ExpectTableIsPulseLen(int32_t r) {
  rate = r;
  const UnitTable t = BuildUnitTable();
  auto capped = [](int v) { return v > 256 ? 256u : (uint32_t)v; };
  SCOPED_TRACE(testing::Message() << r << " Hz, table of " << t.size);
  ASSERT_GE(t.size, 1);
  for (int32_t n = 0; n < t.size + 1000; ++n) ASSERT_EQ(Units(t, n), capped(PulseLen(n))) << n;
  std::mt19937 gen((uint32_t)r);
  for (int i = 0; i < 2000; ++i) {
    const int32_t n = (int32_t)(gen() % INT_MAX);
    ASSERT_EQ(Units(t, n), capped(PulseLen(n))) << n;
  }
  for (int32_t n : {INT_MAX, INT_MAX - 1, 17437, 17438, 65535, 65536, 65537})
    EXPECT_EQ(Units(t, n), capped(PulseLen(n))) << n;
  rate = 0;
}

}  // namespace

TEST(PulseTable, GivesPulseLenForEveryLength) {
  // The rates of common writers and tape decks, the odd ones the time
  // constants of type-1 blocks give, the ends of the range, and rates at
  // which the table stops exactly at or just before its size limit.
  for (int32_t r : {1, 2, 7, 3906, 8000, 11025, 11111, 22050, 22222, 43478, 44100, 45454, 47619, 48000,
                    96000, 123156, 123157, 1000000, 30789000, 30790000, 268435455})
    ExpectTableIsPulseLen(r);
}

TEST(PulseTable, StopsAtTheFirstLengthWorth256Units) {
  struct Row {
    int32_t rate;
    int32_t size;  // the first length worth 256 units, plus one
    bool saturated;
  } rows[] = {
      {44100, 93, true},      // 91 samples are 254 units, 92 are 256
      {8000, 18, true},       // 17 samples are 261 units
      {1, 2, true},           // one sample is a whole second
      {268435455, 65536, false},  // 256 units take 557989 samples: PulseLen answers beyond the table
  };
  for (const Row& row : rows) {
    rate = row.rate;
    const UnitTable t = BuildUnitTable();
    EXPECT_EQ(t.size, row.size) << row.rate;
    EXPECT_EQ(t.saturated, row.saturated) << row.rate;
    if (t.saturated) {
      EXPECT_GE(PulseLen(t.size - 1), 256) << row.rate;
      EXPECT_LT(PulseLen(t.size - 2), 256) << row.rate;
    }
  }
  rate = 0;
}

TEST(PulseTable, AMultiplierStandsForTheTableOnlyWhereItGivesEveryEntry) {
  // Where the table has a multiplier, (n * mul) >> shift in 32 bits is
  // PulseLen(n) for every length below 256 units, and 256 or more at the
  // table's last length. The conversion tests run at rates with one and at
  // 90667 Hz, which has none; both must stay so for them to cover both.
  for (int32_t r : {1, 8000, 11025, 22222, 43478, 44100, 45454, 47619, 48000, 96000, 1000000, 90667,
                    92195, 105643}) {
    rate = r;
    const UnitTable t = BuildUnitTable();
    if (!t.shifted) continue;
    for (int32_t length = 0; length < t.size; ++length) {
      const uint32_t v = (uint32_t)((uint64_t)(uint32_t)n * t.mul) >> t.shift;
      ASSERT_EQ((uint64_t)(uint32_t)n * t.mul, (uint64_t)((uint32_t)n * t.mul)) << r << " Hz, " << n;
      if (PulseLen(n) < 256)
        ASSERT_EQ(v, (uint32_t)PulseLen(n)) << r << " Hz, " << n;
      else
        ASSERT_GE(v, 256u) << r << " Hz, " << n;
    }
  }
  rate = 44100;
  EXPECT_TRUE(BuildUnitTable().shifted);
  rate = 90667;
  EXPECT_FALSE(BuildUnitTable().shifted);
  rate = 0;
}

TEST(PulseTable, ARateTheReaderRefusesGivesTheOverflowByteAsPulseLenDoes) {
  // Only an in-process caller can set one; every half-wave, even one of no
  // samples, is then worth INT_MAX to PulseLen.
  for (int32_t r : {0, -44100}) {
    rate = r;
    const UnitTable t = BuildUnitTable();
    EXPECT_EQ(t.size, 1);
    for (int32_t length : {0, 1, 1000}) EXPECT_EQ(Units(t, length), 256u) << r << " Hz, " << length;
  }
  rate = 0;
}
