// Recordings that the converter reads as 8-bit unsigned mono at the first
// block's rate although they are not: 16-bit or stereo samples from common
// writers, blocks at other rates, files cut short, blocks of unknown types.
// Each gets its warning lines after loading; the TAP is exactly what the
// samples give when they are taken that way, and the run exits 0. Clean
// recordings from the same writers get no warning.
#include <gtest/gtest.h>

#include <filesystem>

#include "kit.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

const char kSixteenBit[] =
    "-- Warning: 16-bit samples in file (read as 8-bit unsigned mono: the TAP will not load) !\n";
const char kStereo[] =
    "-- Warning: stereo samples in file (read as 8-bit unsigned mono: the TAP will not load) !\n";
const char kCutShort[] = "-- Warning: File ends inside a block (the recording is cut short) !\n";
const char kOneUnknown[] =
    "-- Warning: 1 block of unknown type in file (skipped: the TAP lacks what it holds) !\n";

// A recording of a third-party writer: a short square wave in a WAV file of
// sox's, turned into in.voc by the writer.
struct Case {
  const char* name;
  const char* writer;   // one of VocWriters()
  VocSamples samples;   // what the writer is asked for
  int rate, channels;   // of the WAV file
  std::string warnings;
  std::string also = "";  // a shell command run after, on in.voc
};

std::vector<Case> Cases() {
  const auto u8 = VocSamples::kUnsigned8;
  const auto s16 = VocSamples::kSigned16;
  return {
      // sox states the length of its 16-bit block 8 bytes short: those bytes
      // and the terminator are read as a block of unknown type that runs
      // past the end of the file.
      {"sox_16_bit", "sox", s16, 44100, 1, std::string(kSixteenBit) + kCutShort + kOneUnknown},
      {"sndfile_16_bit", "sndfile", s16, 44100, 1, kSixteenBit},
      {"ffmpeg_16_bit", "ffmpeg", s16, 44100, 1, kSixteenBit},
      {"sox_stereo", "sox", u8, 22050, 2, kStereo},
      {"ffmpeg_stereo", "ffmpeg", u8, 22050, 2, kStereo},
      {"sndfile_16_bit_stereo", "sndfile", s16, 22050, 2,
       "-- Warning: 16-bit stereo samples in file (read as 8-bit unsigned mono: the TAP will not "
       "load) !\n"},
      // Two recordings of sox joined: the blocks of the second behind those of
      // the first, its terminator dropped. 22050 and 44100 Hz are stated as
      // time constants, which give 22222 and 43478 Hz.
      {"sox_two_rates_joined", "sox", u8, 22050, 1,
       "-- Warning: Sound blocks at 43478 Hz after the first at 22222 Hz (all read at 22222 Hz: "
       "their waves are mistimed) !\n",
       SoxTone("b.wav", 44100, u8, 1, 0.05, 1000) + " && " + VocWriterNamed("sox").Command("b.wav", "b.voc") +
           " && mv in.voc a.voc && { head -c -1 a.voc; tail -c +27 b.voc; } > in.voc"},
      {"sox_cut_inside_its_block", "sox", u8, 44100, 1, kCutShort,
       "mv in.voc whole.voc && head -c 1000 whole.voc > in.voc"},
      {"sox_clean", "sox", u8, 44100, 1, ""},
      {"sndfile_clean", "sndfile", u8, 44100, 1, ""},
      {"ffmpeg_clean", "ffmpeg", u8, 44100, 1, ""},
  };
}

// The shell command that writes in.voc for the case.
std::string Command(const Case& c) {
  const std::string tone =
      SoxTone("tone.wav", c.rate, c.samples, c.channels, 0.05, 1000) + " && " +
      VocWriterNamed(c.writer).Command("tone.wav", "in.voc", c.samples);
  return c.also.empty() ? tone : tone + " && " + c.also;
}

// Handmade recordings for what no common writer makes.
struct Handmade {
  const char* name;
  Bytes voc;
  std::string warnings;
};

const Bytes kWave = Samples({200, 200, 50, 50, 200, 50});

// A type-9 block of kWave at 22050 Hz that states `bits` per sample and
// `channels`, format 0.
Bytes Format9(int bits, int channels) {
  Bytes b = Sound9(22050, kWave);
  b[8] = (char)bits;
  b[9] = (char)channels;
  return b;
}

std::vector<Handmade> HandmadeCases() {
  const Bytes H = VocHeader();
  Bytes packed = Sound1(211, kWave);
  packed[5] = 1;  // packing 1: 4-bit ADPCM
  Bytes extended = Block(8, Bytes("\x00\xD3\x00\x01", 4));  // time constant, packing 0, stereo
  Bytes compressed9 = Sound9(22050, kWave);
  compressed9[8] = 4;   // 4 bits
  compressed9[10] = 1;  // format 1: 4-bit ADPCM
  return {
      {"packing_1", H + packed + Terminator(),
       "-- Warning: compressed samples in file (read as 8-bit unsigned mono: the TAP will not load) "
       "!\n"},
      {"type_8_stereo_in_front", H + extended + Sound1(211, kWave) + Terminator(), kStereo},
      {"type_8_compressed_in_front", H + Block(8, Bytes("\x00\xD3\x01\x00", 4)) + Sound1(211, kWave) + Terminator(),
       "-- Warning: compressed samples in file (read as 8-bit unsigned mono: the TAP will not load) "
       "!\n"},
      // Format 0 is 8-bit unsigned PCM, but a width of 16 bits says 16-bit
      // samples, an odd width behind it is named too.
      {"format_0_of_16_bits_then_12", H + Format9(16, 1) + Format9(12, 1),
       "-- Warning: 16-bit 12-bit samples in file (read as 8-bit unsigned mono: the TAP will not load) "
       "!\n"},
      // A later block whose fields the end of the file cuts: its rate, whole,
      // is not taken for that of samples.
      {"a_later_block_cut_inside_its_fields", H + Sound9(22050, kWave) + Sound9(44100, kWave).substr(0, 10),
       kCutShort},
      {"type_9_compressed", H + compressed9,
       "-- Warning: compressed samples in file (read as 8-bit unsigned mono: the TAP will not load) "
       "!\n"},
      {"three_rates", H + Sound9(22050, kWave) + Sound9(44100, kWave) + Sound1(131, kWave) +
                          Sound9(44100, kWave),
       "-- Warning: Sound blocks at 44100 and 8000 Hz after the first at 22050 Hz (all read at "
       "22050 Hz: their waves are mistimed) !\n"},
      {"cut_inside_a_skipped_block", H + Sound9(22050, kWave) + Block(5, "a comment").substr(0, 7),
       kCutShort},
      {"unknown_block_types", H + Block(10, "x") + Sound9(22050, kWave) + Block(200, "") + Terminator(),
       "-- Warning: 2 blocks of unknown type in file (skipped: the TAP lacks what they hold) !\n"},
      {"one_unknown_block", H + Sound9(22050, kWave) + Block(255, "yz") + Sound2(kWave), kOneUnknown},
      {"a_block_without_samples_states_no_rate",
       H + Sound9(22050, kWave) + Sound9(44100, "") + Sound2(kWave), ""},
      // Four later rates are named, in the order met; more are "others".
      {"five_later_rates", H + Sound9(8000, kWave) + Sound9(11025, kWave) + Sound9(16000, kWave) +
                               Sound9(22050, kWave) + Sound9(11025, kWave) + Sound9(32000, kWave) +
                               Sound9(44100, kWave) + Terminator(),
       "-- Warning: Sound blocks at 11025, 16000, 22050, 32000 Hz and others after the first at "
       "8000 Hz (all read at 8000 Hz: their waves are mistimed) !\n"},
      {"seven_later_rates_after_four",
       [&] {
         Bytes f = H + Sound9(8000, kWave);
         for (int r : {11025, 16000, 22050, 32000, 44100, 48000, 96000}) f += Sound9(r, kWave);
         return f;
       }(),
       "-- Warning: Sound blocks at 11025, 16000, 22050, 32000 Hz and others after the first at "
       "8000 Hz (all read at 8000 Hz: their waves are mistimed) !\n"},
      {"four_later_rates", H + Sound9(8000, kWave) + Sound9(11025, kWave) + Sound9(16000, kWave) +
                               Sound9(22050, kWave) + Sound9(32000, kWave),
       "-- Warning: Sound blocks at 11025, 16000, 22050 and 32000 Hz after the first at 8000 Hz (all "
       "read at 8000 Hz: their waves are mistimed) !\n"},
      // A skipped block whose body ends exactly at the end of the file is
      // whole; one byte short of it is not.
      {"a_skipped_block_ends_the_file", H + Sound9(22050, kWave) + Block(5, "the end"), ""},
      {"a_skipped_block_one_byte_short",
       H + Sound9(22050, kWave) + Block(5, "the end").substr(0, 10), kCutShort},
      // Other widths and channel counts are named as first met.
      {"odd_widths_the_first_named", H + Format9(12, 1) + Format9(24, 1) + Format9(4, 1), 
       "-- Warning: 12-bit samples in file (read as 8-bit unsigned mono: the TAP will not load) !\n"},
      {"channel_counts_the_first_named", H + Format9(8, 4) + Format9(8, 6),
       "-- Warning: 4-channel samples in file (read as 8-bit unsigned mono: the TAP will not load) !\n"},
      {"width_and_channels_together", H + Format9(8, 1) + Format9(20, 6) + Format9(8, 3),
       "-- Warning: 20-bit 6-channel samples in file (read as 8-bit unsigned mono: the TAP will not "
       "load) !\n"},
  };
}

// The samples the converter loads: every sound block's, back to back, up to
// a terminator, a sound block without samples or the end of the file.
struct Loaded {
  Bytes samples;
  int32_t rate = 0;
};

Loaded SamplesOf(const Bytes& voc) {
  Loaded l;
  bool first = true;
  for (const BlockInFile& b : VocBlocks(voc)) {
    size_t fields = 0;
    if (b.type == 1) {
      fields = 2;
      if (first) l.rate = 1000000 / (256 - (unsigned char)voc[b.body]);
    } else if (b.type == 9) {
      fields = 12;
      if (first) l.rate = (int32_t)ReadLE(voc, b.body, 4);
    }
    if (b.type != 1 && b.type != 2 && b.type != 9) continue;
    if (b.length <= fields) break;  // no samples: the loading ends
    if (b.body + fields >= voc.size()) break;  // the file ends inside the fields
    first = false;
    l.samples += voc.substr(b.body + fields, b.length - fields);  // what the file holds of them
  }
  return l;
}

// The warning lines of a run: those between the loading line and the size line.
std::string WarningsIn(const std::string& out) {
  const size_t from = out.find(" bytes) ...\n");
  const size_t to = out.find("Actual RAW size");
  if (from == std::string::npos || to == std::string::npos) return "(no loading lines)";
  return out.substr(from + 12, to - from - 12);
}

void ExpectConverted(const fs::path& dir, const Bytes& voc, const std::string& warnings) {
  RunResult r = RunVordaxil(dir, {"in.voc", "out.tap"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(WarningsIn(r.out), warnings) << r.out;
  const Loaded l = SamplesOf(voc);
  EXPECT_EQ(ReadFile(dir / "out.tap"), Tap(TapData(l.samples, l.rate)));
  EXPECT_EQ(ReadFile(dir / "in.voc"), voc) << "the input is never changed";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Handmade& c, std::ostream* os) { *os << c.name; }

class WriterWarnings : public testing::TestWithParam<Case> {};
class HandmadeWarnings : public testing::TestWithParam<Handmade> {};

}  // namespace

TEST_P(WriterWarnings, SayWhatTheTapWillSuffer) {
  const Case& c = GetParam();
  for (const char* tool : {"sox", VocWriterNamed(c.writer).tool})
    if (!Have(tool)) GTEST_SKIP() << NotInstalled(tool);
  TempDir dir;
  RunResult w = Sh(dir.path(), Command(c));
  ASSERT_EQ(w.status, 0) << Command(c) << "\n" << w.out;
  ExpectConverted(dir.path(), ReadFile(dir / "in.voc"), c.warnings);
}

TEST_P(HandmadeWarnings, SayWhatTheTapWillSuffer) {
  const Handmade& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.voc", c.voc);
  ExpectConverted(dir.path(), c.voc, c.warnings);
}

INSTANTIATE_TEST_SUITE_P(Warnings, WriterWarnings, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(Warnings, HandmadeWarnings, testing::ValuesIn(HandmadeCases()),
                         [](const testing::TestParamInfo<Handmade>& i) { return i.param.name; });
