// The TAP writer on recordings held in memory: the golden bytes of small
// outputs, the overflow byte, the pairing of half-waves and the 16384-byte
// staging boundaries, under the reference loop and every fast kernel.
#include <gtest/gtest.h>

#include <filesystem>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

// Converts `samples` at `r` Hz under the reference and every fast kernel the
// processor runs; each must print the same line, write the same TAP and
// leave no temporary file. The reference's TAP.
Bytes Convert(int32_t r, const Bytes& samples) {
  Bytes reference;
  for (const ScanConfig& c : EveryScanKernel()) {
    SCOPED_TRACE(ConfigName(c));
    const Conversion got = ConvertInProcess(samples, r, c);
    EXPECT_EQ(got.out, "Creating .TAP file ...\n");
    EXPECT_EQ(fs::path(got.ftmp).filename(), "out.TMP");
    EXPECT_FALSE(got.tmp_left) << "the temporary file is deleted";
    EXPECT_EQ(got.cur, (int32_t)samples.size()) << "the conversion consumes the recording";
    if (c.kernel == kScanReference)
      reference = got.tap;
    else
      EXPECT_EQ(got.tap, reference) << "the fast path agrees with the reference";
  }
  return reference;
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

namespace {

// A sink that records what it is handed and fails its call number `fail_at`
// (from 1) with ENOSPC.
struct Handed {
  static inline int calls = 0;
  static inline int fail_at = 0;
  static inline Bytes bytes;
  static int Sink(const unsigned char* p, int32_t count) {
    if (++calls == fail_at) return ENOSPC;
    bytes.append(reinterpret_cast<const char*>(p), (size_t)count);
    return 0;
  }
};

}  // namespace

// The reference loop hands the data on in whole buffers and the rest, and
// stops at the sink's first failure, whichever call it is: the first full
// buffer, a later one, or the rest.
TEST(ConvertReference, StopsAtTheSinksFirstFailure) {
  const int waves = 2 * kBufSize + 100;
  Bytes samples;
  for (int i = 0; i < waves; ++i) samples += Samples({0, 255});
  struct Case {
    int fail_at;  // 0: none
    int calls;    // the sink's calls, the failing one included
    size_t kept;  // bytes the sink took
  } cases[] = {
      {0, 3, (size_t)waves},
      {1, 1, 0},
      {2, 2, kBufSize},
      {3, 3, 2 * kBufSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    ResetConverterState();
    std::vector<char> mem(samples.begin(), samples.end());
    raw = mem.data();
    rawlen = (int32_t)mem.size();
    rate = 44100;
    Handed::calls = 0;
    Handed::fail_at = c.fail_at;
    Handed::bytes.clear();
    EXPECT_EQ(ConvertReference(Handed::Sink), c.fail_at == 0 ? 0 : ENOSPC);
    EXPECT_EQ(Handed::calls, c.calls);
    EXPECT_EQ(Handed::bytes, Bytes(c.kept, '\x04'));
    raw = nullptr;
    ResetConverterState();
  }
}
