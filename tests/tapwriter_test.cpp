// The TAP writer on recordings held in memory: the golden bytes of small
// outputs, the overflow byte, the pairing of half-waves and the 16384-byte
// staging boundaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "testutil.h"
#include "vordaxil.h"

using namespace testutil;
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
  // Alternating single samples at 44100 Hz: every wave is 2 + 2 units.
  for (int waves : {300, 16383, 16384, 16385, 3 * 16384 + 7}) {
    Bytes samples;
    for (int i = 0; i < waves; ++i) samples += Samples({0, 255});
    Bytes tap = Convert(44100, samples);
    ASSERT_EQ(tap.size(), 20u + (size_t)waves) << waves;
    EXPECT_EQ(tap.substr(16, 4), Le32((uint32_t)waves)) << waves;
    EXPECT_EQ(tap.substr(20), Bytes((size_t)waves, '\x04')) << waves;
  }
  EXPECT_EQ(Le32(300), Bytes("\x2C\x01\x00\x00", 4));
}
