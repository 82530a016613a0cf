// Recordings that the converter reads as 8-bit unsigned mono at the first
// block's rate although they are not: 16-bit or stereo samples from common
// writers, blocks at other rates, files cut short, blocks of unknown types.
// Each gets its warning lines after loading; the TAP is exactly what the
// samples give when they are taken that way, and the run exits 0. Clean
// recordings from the same writers get no warning.
#include "tapetest.h"

using namespace tapetest;

namespace {

// A small recording for the writers: a 1 kHz square wave at 8-bit unsigned.
const char kTone[] = "synth 0.05 square 1000";

const char kSixteenBit[] =
    "-- Warning: 16-bit samples in file (read as 8-bit unsigned mono: the TAP will not load) !\n";
const char kStereo[] =
    "-- Warning: stereo samples in file (read as 8-bit unsigned mono: the TAP will not load) !\n";
const char kCutShort[] = "-- Warning: File ends inside a block (the recording is cut short) !\n";
const char kOneUnknown[] =
    "-- Warning: 1 block of unknown type in file (skipped: the TAP lacks what it holds) !\n";

struct Case {
  const char* name;
  const char* tool;     // must be installed, or "" for a handmade file
  std::string command;  // writes in.voc in the test's folder
  std::string warnings;
};

std::vector<Case> Cases() {
  const std::string tone = std::string(" ") + kTone;
  const std::string wav16 = "sox -n -r 44100 -b 16 -e signed -c 1 mono16.wav" + tone + " && ";
  const std::string wavst = "sox -n -r 22050 -b 8 -e unsigned -c 2 stereo8.wav" + tone + " && ";
  const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
  return {
      // sox states the length of its 16-bit block 8 bytes short: those bytes
      // and the terminator are read as a block of unknown type that runs
      // past the end of the file.
      {"sox_16_bit", "sox", "sox -n -r 44100 -b 16 -e signed -c 1 in.voc" + tone,
       std::string(kSixteenBit) + kCutShort + kOneUnknown},
      {"sndfile_16_bit", "sndfile-convert", wav16 + "sndfile-convert -pcm16 mono16.wav in.voc",
       kSixteenBit},
      {"ffmpeg_16_bit", "ffmpeg", wav16 + ff + "-i mono16.wav -c:a pcm_s16le in.voc", kSixteenBit},
      {"sox_stereo", "sox", "sox -n -r 22050 -b 8 -e unsigned -c 2 in.voc" + tone, kStereo},
      {"ffmpeg_stereo", "ffmpeg", wavst + ff + "-i stereo8.wav -ac 2 -c:a pcm_u8 in.voc", kStereo},
      {"sndfile_16_bit_stereo", "sndfile-convert", wavst + "sndfile-convert -pcm16 stereo8.wav in.voc",
       "-- Warning: 16-bit stereo samples in file (read as 8-bit unsigned mono: the TAP will not "
       "load) !\n"},
      // Two recordings of sox joined: the blocks of the second behind those of
      // the first, its terminator dropped. 22050 and 44100 Hz are stated as
      // time constants, which give 22222 and 43478 Hz.
      {"sox_two_rates_joined", "sox",
       "sox -n -r 22050 -b 8 -e unsigned -c 1 a.voc" + tone +
           " && sox -n -r 44100 -b 8 -e unsigned -c 1 b.voc" + tone +
           " && { head -c -1 a.voc; tail -c +27 b.voc; } > in.voc",
       "-- Warning: Sound blocks at 43478 Hz after the first at 22222 Hz (all read at 22222 Hz: "
       "their waves are mistimed) !\n"},
      {"sox_cut_inside_its_block", "sox",
       "sox -n -r 44100 -b 8 -e unsigned -c 1 whole.voc" + tone + " && head -c 1000 whole.voc > in.voc",
       kCutShort},
      {"sox_clean", "sox", "sox -n -r 44100 -b 8 -e unsigned -c 1 in.voc" + tone, ""},
      {"sndfile_clean", "sndfile-convert", wav16 + "sndfile-convert -pcmu8 mono16.wav in.voc", ""},
      {"ffmpeg_clean", "ffmpeg", wav16 + ff + "-i mono16.wav -ac 1 -c:a pcm_u8 in.voc", ""},
  };
}

// Handmade recordings for what no common writer makes.
struct Handmade {
  const char* name;
  Bytes voc;
  std::string warnings;
};

const Bytes kWave = Samples({200, 200, 50, 50, 200, 50});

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
  for (const VocBlock& b : VocBlocks(voc)) {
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
  Result r = Sh(dir, Q(kVordaxil) + " in.voc out.tap");
  EXPECT_EQ(r.status, 0) << r.out;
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
  if (!Have(c.tool)) GTEST_SKIP() << NotInstalled(c.tool);
  TempDir dir;
  Result w = Sh(dir.path(), c.command);
  ASSERT_EQ(w.status, 0) << c.command << "\n" << w.out;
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
