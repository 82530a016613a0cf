// Programs saved to tape and read back, through VOC files written by
// independent programs: synthesizer -> WAV -> writer -> VOC -> converter ->
// TAP -> decoder -> the same PRG bytes.
//
// The writers differ in how they state the rate (a type-1 time constant
// rounded their own way) and how they block the samples: sox and libsndfile
// write one type-1 block whatever its length, ffmpeg a type-1 block and then
// type-2 continuations. A block length is 24 bits, so one-block writers lose
// everything past 2^24 samples.
#include <regex>

#include "tapetest.h"

using namespace tapetest;

namespace {

// The writers under test: the synthesizer, which writes tape.voc itself,
// and the third-party ones of the kit's list, which turn its tape.wav into
// tape.voc.
std::vector<const char*> Writers() {
  std::vector<const char*> w{"tapesynth"};
  for (const VocWriter& v : VocWriters()) w.push_back(v.name);
  return w;
}

bool Own(const std::string& writer) { return writer == "tapesynth"; }

// The program the writer needs, or "" for the synthesizer.
std::string Tool(const std::string& writer) { return Own(writer) ? "" : VocWriterNamed(writer).tool; }

struct Trial {
  const char* writer;
  int rate;
  size_t size;
};

std::vector<Trial> Trials() {
  std::vector<Trial> t;
  for (const char* w : Writers())
    for (int rate : {22050, 44100, 48000})
      for (size_t size : {200, 4096}) t.push_back({w, rate, size});
  return t;
}

class RoundTrip : public testing::TestWithParam<Trial> {};

// Makes tape.voc of `prg` with the writer; returns the number of samples
// the synthesizer recorded, or -1.
int64_t Record(const TempDir& dir, const std::string& writer, const Bytes& prg, const std::string& options) {
  WriteFile(dir / "in.prg", prg);
  const bool own = Own(writer);
  Result s = Sh(dir.path(), Q(kSynth) + " in.prg " + options +
                                (own ? " --voc tape.voc" : " --wav tape.wav"));
  EXPECT_EQ(s.status, 0) << s.out;
  std::smatch m;
  if (s.status != 0 || !std::regex_search(s.out, m, std::regex("([0-9]+) samples at"))) return -1;
  if (!own) {
    const std::string command = VocWriterNamed(writer).Command("tape.wav", "tape.voc");
    Result c = Sh(dir.path(), command);
    EXPECT_EQ(c.status, 0) << command << "\n" << c.out;
    if (c.status != 0) return -1;
  }
  return std::stoll(m[1]);
}

int StatedRate(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Sampling Rate: +([0-9]+) Hz"))) return -1;
  return std::stoi(m[1]);
}

}  // namespace

TEST_P(RoundTrip, ProgramComesBack) {
  const Trial& t = GetParam();
  const std::string tool = Tool(t.writer);
  if (!tool.empty() && !Have(tool)) GTEST_SKIP() << NotInstalled(tool);
  TempDir dir;
  const Bytes prg = RandomPrg(t.size, (unsigned)(t.rate + t.size));
  ASSERT_GT(Record(dir, t.writer, prg, "--rate " + std::to_string(t.rate)), 0);

  Bytes voc = ReadFile(dir / "tape.voc");
  auto blocks = VocBlocks(voc);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].type, 1) << "a type-1 block first";
  for (size_t k = 1; k < blocks.size(); ++k) EXPECT_EQ(blocks[k].type, 2) << "block " << k;

  Trip trip = ConvertAndDecode(dir.path(), "tape.voc");
  ASSERT_EQ(trip.convert.status, 0) << trip.convert.out;
  // The time constant states the rate up to a few per cent off.
  int stated = StatedRate(trip.convert.out);
  EXPECT_NEAR(stated, t.rate, t.rate * 0.045) << trip.convert.out;
  RecordProperty("stated_rate", stated);
  ASSERT_EQ(trip.decode.status, 0) << trip.decode.out;
  EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
  EXPECT_NE(trip.decode.out.find("Header block (first copy)"), std::string::npos) << trip.decode.out;
  EXPECT_NE(trip.decode.out.find("Data block (first copy): " + std::to_string(t.size) + " bytes"),
            std::string::npos)
      << trip.decode.out;
}

INSTANTIATE_TEST_SUITE_P(Writers, RoundTrip, testing::ValuesIn(Trials()),
                         [](const testing::TestParamInfo<Trial>& i) {
                           return std::string(i.param.writer) + "_" +
                                  std::to_string(i.param.rate) + "_" +
                                  std::to_string(i.param.size);
                         });

// A 24 KiB program at 44100 Hz is a recording of about 21.5 million samples,
// past the 16777216 that a 24-bit block length can count.
class LongRecording : public testing::TestWithParam<const char*> {};

TEST_P(LongRecording, OnlyContinuationBlocksKeepTheWholeTape) {
  const std::string w = GetParam();
  const std::string tool = Tool(w);
  if (!tool.empty() && !Have(tool)) GTEST_SKIP() << NotInstalled(tool);
  TempDir dir;
  const Bytes prg = RandomPrg(24 * 1024, 24);
  // Square waves: after a wrapped block the converter reads samples as block
  // headers, and these values (228, 28, 128) are none of the sound types.
  const int64_t samples = Record(dir, w, prg, "--rate 44100 --shape square");
  ASSERT_GT(samples, int64_t{1} << 24);

  auto blocks = VocBlocks(ReadFile(dir / "tape.voc"));
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].type, 1);
  Trip trip = ConvertAndDecode(dir.path(), "tape.voc");
  ASSERT_EQ(trip.convert.status, 0) << trip.convert.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(trip.convert.out, m,
                                std::regex("Actual RAW size of file in memory: ([0-9]+) bytes")));
  const int64_t loaded = std::stoll(m[1]);
  const bool one_block = w == "sox" || w == "sndfile";
  const size_t warning = trip.convert.out.find("-- Warning:");
  if (one_block) {
    // The one block's length (time constant, packing, samples) has wrapped,
    // and the run says how much is lost and how to keep it.
    EXPECT_EQ(blocks[0].length, (uint32_t)((samples + 2) % (int64_t{1} << 24)));
    EXPECT_EQ(loaded, samples - (int64_t{1} << 24));
    EXPECT_EQ(trip.convert.out.substr(warning, trip.convert.out.find("Actual RAW") - warning),
              "-- Warning: Sound block length wrapped at 16 MiB (16777216 bytes of samples not "
              "loaded: write the recording again with ffmpeg -i IN.wav -ac 1 -c:a pcm_u8 OUT.voc, "
              "or any writer that goes on in type-2 blocks) !\n")
        << trip.convert.out;
    // The header is read; the data block stops where the loaded samples end.
    EXPECT_EQ(trip.decode.status, 2) << trip.decode.out;
    EXPECT_NE(trip.decode.out.find("Name:          \"IN\""), std::string::npos) << trip.decode.out;
    EXPECT_NE(trip.decode.out.find("the recording is cut short there"), std::string::npos)
        << trip.decode.out;
    EXPECT_FALSE(fs::exists(dir / "out.prg"));
  } else {
    ASSERT_GT(blocks.size(), 1u);
    int64_t total = blocks[0].length - 2;
    for (size_t k = 1; k < blocks.size(); ++k) {
      EXPECT_EQ(blocks[k].type, 2) << "block " << k;
      total += blocks[k].length;
    }
    EXPECT_EQ(total, samples);
    EXPECT_EQ(loaded, samples);
    EXPECT_EQ(warning, std::string::npos) << "a whole recording needs no warning\n" << trip.convert.out;
    ASSERT_EQ(trip.decode.status, 0) << trip.decode.out;
    EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, LongRecording, testing::ValuesIn(Writers()),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });
