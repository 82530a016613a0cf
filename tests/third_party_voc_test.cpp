// VOC files written by independent programs: sox, and libsndfile's
// sndfile-convert. Both store the rate as a type-1 time constant, so the
// stated rate is 1000000 / (256 - TC), a little off the rate asked for.
#include <gtest/gtest.h>

#include <filesystem>

#include "expect.h"
#include "kit.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

struct Trial {
  const char* writer;  // one of VocWriters()
  int rate;
};

const Trial kTrials[] = {{"sox", 22050}, {"sox", 44100}, {"sndfile", 22050}, {"sndfile", 44100}};

void PrintTo(const Trial& t, std::ostream* os) { *os << t.writer << "_" << t.rate; }

class ThirdPartyVoc : public testing::TestWithParam<Trial> {};

}  // namespace

// Half a second of a 1000 Hz square wave, written as a VOC file by the
// writer and converted.
TEST_P(ThirdPartyVoc, Converts) {
  const VocWriter& w = VocWriterNamed(GetParam().writer);
  for (const char* tool : {"sox", w.tool})
    if (!Have(tool)) GTEST_SKIP() << NotInstalled(tool);
  const int hz = GetParam().rate;
  TempDir dir;
  const std::string write = SoxTone("tone.wav", hz, VocSamples::kUnsigned8, 1, 0.5, 1000) + " && " +
                            w.Command("tone.wav", "tone.voc");
  RunResult made = Sh(dir.path(), write);
  ASSERT_EQ(made.status, 0) << write << "\n" << made.out;

  RunResult r = RunVordaxil(dir.path(), {"tone.voc", "out.tap"});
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
  ASSERT_EQ(TapProblem(tap), "");
  const uint32_t waves = TapLength(tap);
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

INSTANTIATE_TEST_SUITE_P(Converter, ThirdPartyVoc, testing::ValuesIn(kTrials),
                         [](const testing::TestParamInfo<Trial>& i) {
                           return std::string(i.param.writer) + "_" + std::to_string(i.param.rate);
                         });
