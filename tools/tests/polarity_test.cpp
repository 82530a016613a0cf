// The converter pairs half-waves from the recording's first sample, and the
// sides of the mid-line strictly alternate from one half-wave to the next
// (128 counts as high). So a wave's two halves land in one TAP byte exactly
// when the first half of each wave lies on the same side as the first
// sample; otherwise every TAP byte holds the halves of two neighbours and no
// block decodes. Noise in the lead-in silence only matters through the
// first sample it leaves.
#include "tapetest.h"

using namespace tapetest;

namespace {

struct Case {
  const char* options;
  bool decodes;
  const char* why;
};

const Case kCases[] = {
    {"", true, "silence at 128 is high, and so is each wave's first half"},
    {"--shape square", true, "the same with square waves"},
    {"--invert", false, "silence is high, each wave's first half low"},
    {"--invert --shape square", false, "the same with square waves"},
    {"--invert --shape square --lead-in 0", true, "the first sample is the first low half"},
    {"--invert --lead-in 0", false,
     "a half-sine starts on the mid-line: the first sample is 128, high"},
    {"--dc -3", false, "the offset moves silence to 125, low"},
    {"--dc -3 --invert", true, "silence is low, and so is each wave's first half"},
    {"--noise 2 --seed 2", true, "noise leaves the first sample high (129)"},
    {"--noise 2 --seed 5", false, "noise leaves the first sample low (126)"},
};

// The first sample of a WAV the synthesizer wrote.
int FirstSample(const fs::path& wav) { return (unsigned char)ReadFile(wav).at(44); }

TEST(Polarity, TheFirstSampleDecidesThePairing) {
  const Bytes prg = RandomPrg(200, 11);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.options) + ": " + c.why);
    TempDir dir;
    WriteFile(dir / "in.prg", prg);
    Result s = Sh(dir.path(), Q(kSynth) + " in.prg --voc tape.voc --wav tape.wav " + c.options);
    ASSERT_EQ(s.status, 0) << s.out;
    Trip t = ConvertAndDecode(dir.path(), "tape.voc");
    ASSERT_EQ(t.convert.status, 0) << t.convert.out;
    if (c.decodes) {
      EXPECT_EQ(t.decode.status, 0) << t.decode.out;
      EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
    } else {
      EXPECT_EQ(t.decode.status, 2) << t.decode.out;
      EXPECT_NE(t.decode.out.find("put silence in front"), std::string::npos) << t.decode.out;
      EXPECT_FALSE(fs::exists(dir / "out.prg"));
    }
    if (std::string(c.options).find("--noise") != std::string::npos) {
      EXPECT_EQ(FirstSample(dir / "tape.wav") >= 128, c.decodes) << "the seed no longer fits";
    }
  }
}

// What a user does with a recording that does not decode: put silence in
// front, which makes the first sample 128, and invert it where each wave
// starts with its low half. Without -D sox would dither the samples it
// rewrites, and dither is noise that can leave the first sample low.
struct Fix {
  const char* name;
  const char* options;
  const char* tool;
  const char* command;
};

const Fix kFixes[] = {
    {"sox_invert", "--invert", "sox", "sox -D tape.voc fixed.voc vol -1"},
    {"sox_invert_pad", "--invert --noise 2 --seed 2", "sox", "sox -D tape.voc fixed.voc vol -1 pad 0.01"},
    {"sox_pad_offset", "--dc -3", "sox", "sox -D tape.voc fixed.voc pad 0.01"},
    {"sox_pad_noise", "--noise 2 --seed 5", "sox", "sox -D tape.voc fixed.voc pad 0.01"},
    {"ffmpeg_delay", "--noise 2 --seed 5", "ffmpeg",
     "ffmpeg -nostdin -loglevel error -i tape.voc -af adelay=10 -c:a pcm_u8 fixed.voc"},
    {"ffmpeg_invert_delay", "--invert --noise 2 --seed 2 --shape square", "ffmpeg",
     "ffmpeg -nostdin -loglevel error -i tape.voc -af 'aeval=-val(0),adelay=10' -c:a pcm_u8 "
     "fixed.voc"},
};

void PrintTo(const Fix& f, std::ostream* os) { *os << f.options << " | " << f.command; }

class PutRight : public testing::TestWithParam<Fix> {};

// What a user does with a recording that does not decode: put silence in
// front, which makes the first sample 128, and invert it where each wave
// starts with its low half. Without -D sox would dither the samples it
// rewrites, and dither is noise that can leave the first sample low.
TEST_P(PutRight, SilenceInFrontOrInvertingPutsItRight) {
  const Fix& f = GetParam();
  if (!Have(f.tool)) GTEST_SKIP() << NotInstalled(f.tool);
  const Bytes prg = RandomPrg(200, 12);
  TempDir dir;
  WriteFile(dir / "in.prg", prg);
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " in.prg --voc tape.voc " + f.options).status, 0);
  Trip before = ConvertAndDecode(dir.path(), "tape.voc");
  ASSERT_EQ(before.decode.status, 2) << before.decode.out;
  Result fix = Sh(dir.path(), f.command);
  ASSERT_EQ(fix.status, 0) << fix.out;
  Trip after = ConvertAndDecode(dir.path(), "fixed.voc");
  EXPECT_EQ(after.decode.status, 0) << after.decode.out;
  EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
}

INSTANTIATE_TEST_SUITE_P(Polarity, PutRight, testing::ValuesIn(kFixes),
                         [](const testing::TestParamInfo<Fix>& i) { return std::string(i.param.name); });

}  // namespace
