// The TAP writer on recordings held in memory: the golden bytes of small
// outputs, the overflow byte, the pairing of half-waves and the 16384-byte
// staging boundaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

// Converts `samples` at `r` Hz to a TAP in a fresh folder and returns it.
Bytes Convert(int32_t r, const Bytes& samples) {
  TempDir dir;
  ResetConverterState();
  std::vector<char> mem(samples.begin(), samples.end());
  raw = mem.data();
  rawlen = (int32_t)samples.size();
  rate = r;
  fout = (dir / "out.tap").string();
  testing::internal::CaptureStdout();
  WriteTAP();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Creating .TAP file ...\n");
  EXPECT_EQ(ftmp, (dir / "out.TMP").string());
  EXPECT_FALSE(fs::exists(ftmp)) << "the temporary file is deleted";
  EXPECT_EQ(cur, rawlen) << "the conversion consumes the recording";
  Bytes tap = ReadFile(fout);
  raw = nullptr;
  ResetConverterState();
  return tap;
}

Bytes Halves(int low, int high) { return Bytes((size_t)low, '\x20') + Bytes((size_t)high, '\xE0'); }

}  // namespace

TEST(WriteTAP, WritesOneByteForEveryFullWave) {
  struct Case {
    const char* what;
    Bytes samples;
    Bytes data;
  } cases[] = {
      {"empty recording", "", ""},
      {"half-waves of 3, 3, 2 and 1 samples", Samples({200, 200, 200, 50, 50, 50, 200, 200, 50}),
       "\x10\x07"},
      {"a lone last half-wave", Samples({200, 200, 200, 50, 50, 50, 200}), "\x10\x02"},
      {"each half-wave truncated by itself", Samples({128, 127, 128, 127}), "\x04\x04"},
      {"45 and 46 samples: 253 units", Halves(45, 46), "\xFD"},
      {"46 and 46 samples: 256 units overflow to 0", Halves(46, 46), Bytes(1, '\0')},
      {"the pairing is fixed from the first sample", Samples({200}) + Halves(10, 10), "\x1D\x1B"},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(44100, c.samples), Tap(c.data)) << c.what;
}

TEST(WriteTAP, ASumOf255IsKept) {
  // At 985248 Hz a sample is one clock period: 8 samples make one unit.
  EXPECT_EQ(Convert(985248, Halves(1000, 1040)), Tap("\xFF"));
  EXPECT_EQ(Convert(985248, Halves(1000, 1048)), Tap(Bytes(1, '\0')));
}

TEST(WriteTAP, AHalfWaveBeyondTheIntRangeIsTheOverflowByte) {
  // 17438 samples at 1 Hz are more units than an int holds; two of them
  // must not wrap around when they are added.
  EXPECT_EQ(Convert(1, Halves(17438, 17438)), Tap(Bytes(1, '\0')));
}

TEST(WriteTAP, StagesTheDataInChunksOf16384) {
  // Alternating single samples at 44100 Hz: every wave is 2 + 2 units. The
  // length field at offset 16 is the count, least significant byte first.
  struct Case {
    int waves;
    Bytes length;
  } cases[] = {
      {300, Bytes("\x2C\x01\x00\x00", 4)},
      {16383, Bytes("\xFF\x3F\x00\x00", 4)},
      {16384, Bytes("\x00\x40\x00\x00", 4)},
      {16385, Bytes("\x01\x40\x00\x00", 4)},
      {3 * 16384 + 7, Bytes("\x07\xC0\x00\x00", 4)},
      {65536 + 258, Bytes("\x02\x01\x01\x00", 4)},
  };
  for (const Case& c : cases) {
    Bytes samples;
    for (int i = 0; i < c.waves; ++i) samples += Samples({0, 255});
    Bytes tap = Convert(44100, samples);
    ASSERT_EQ(tap.size(), 20u + (size_t)c.waves) << c.waves;
    EXPECT_EQ(tap.substr(16, 4), c.length) << c.waves;
    EXPECT_EQ(tap.substr(20), Bytes((size_t)c.waves, '\x04')) << c.waves;
  }
}
