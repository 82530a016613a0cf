// VOC files written by independent programs: sox, and libsndfile's
// sndfile-convert. Both store the rate as a type-1 time constant, so the
// stated rate is 1000000 / (256 - TC), a little off the rate asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testutil.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

int Sh(const fs::path& dir, const std::string& cmd) {
  return system(("cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1").c_str());
}

// A 1000 Hz square wave of half a second, as 8-bit unsigned mono WAV.
void MakeWav(const fs::path& dir, int hz) {
  ASSERT_EQ(Sh(dir, "sox -n -r " + std::to_string(hz) +
                        " -c 1 -b 8 -e unsigned-integer tone.wav synth 0.5 square 1000 vol 0.8"),
            0);
}

void ExpectConverts(const fs::path& dir, const std::string& voc, int hz) {
  RunResult r = RunVordaxil(dir, {voc, "out.tap"});
  ASSERT_EQ(r.status, 0) << r.out;
  size_t at = r.out.find("Sampling Rate:");
  ASSERT_NE(at, std::string::npos) << r.out;
  int stated = std::stoi(r.out.substr(at + 14));
  // The time constant is 256 - 1000000 / rate, rounded one way or the other.
  int tc_low = 256 - 1000000 / hz - 1, tc_high = tc_low + 2;
  EXPECT_GE(stated, 1000000 / (256 - tc_low)) << r.out;
  EXPECT_LE(stated, 1000000 / (256 - tc_high)) << r.out;
  EXPECT_NE(r.out.find("Actual RAW size of file in memory: " + std::to_string(hz / 2) + " bytes\n"),
            std::string::npos)
      << r.out;

  Bytes tap = ReadFile(dir / "out.tap");
  ASSERT_GE(tap.size(), 20u);
  uint32_t waves = (unsigned char)tap[16] | (unsigned char)tap[17] << 8;
  EXPECT_EQ(tap.size(), 20u + waves);
  EXPECT_NEAR((double)waves, 500.0, 2.0);
  // A 1 ms wave is 123 units at the true rate, and the stated rate shifts it
  // by a few per cent. A wave holds a whole number of samples, so single
  // waves differ from it by up to a sample's worth; on average they agree,
  // less the unit lost in truncating its two halves.
  const double expect = 123156.0 / 1000 * hz / stated;
  const double sample = 123156.0 / stated;
  double sum = 0;
  int count = 0;
  for (size_t i = 22; i + 2 < tap.size(); ++i, ++count) {
    ASSERT_NEAR((unsigned char)tap[i], expect, 1.5 * sample) << "wave " << i - 20;
    sum += (unsigned char)tap[i];
  }
  EXPECT_NEAR(sum / count, expect - 1.0, 1.0);
}

}  // namespace

TEST(Writers, SoxVoc) {
  if (!Have("sox")) GTEST_SKIP() << "sox is not installed";
  for (int hz : {22050, 44100}) {
    SCOPED_TRACE(hz);
    TempDir dir;
    MakeWav(dir.path(), hz);
    ASSERT_EQ(Sh(dir.path(), "sox tone.wav -e unsigned-integer -b 8 tone.voc"), 0);
    ExpectConverts(dir.path(), "tone.voc", hz);
  }
}

TEST(Writers, SndfileConvertVoc) {
  if (!Have("sox") || !Have("sndfile-convert")) GTEST_SKIP() << "sox or sndfile-convert missing";
  for (int hz : {22050, 44100}) {
    SCOPED_TRACE(hz);
    TempDir dir;
    MakeWav(dir.path(), hz);
    ASSERT_EQ(Sh(dir.path(), "sndfile-convert -pcmu8 tone.wav tone.voc"), 0);
    ExpectConverts(dir.path(), "tone.voc", hz);
  }
}
