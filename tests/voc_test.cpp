// The VOC reader: signature, block walk for every block type, loading, and
// the files it refuses. The rates the conversion cannot take are one table
// with the other broken files (broken_files_test.cpp).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

struct Loaded {
  int result;
  Bytes samples;  // raw[0 .. rawlen)
  int32_t rate;
  int32_t silence;
  std::string out;
};

Loaded Load(const std::string& path) {
  ResetConverterState();
  testing::internal::CaptureStdout();
  int r = LoadVOC(path.c_str());
  Loaded l{r, r == kLoadOk ? Bytes(raw, (size_t)rawlen) : Bytes(), rate, silence,
           testing::internal::GetCapturedStdout()};
  ResetConverterState();
  return l;
}

Loaded LoadBytes(const Bytes& file) {
  TempDir dir;
  WriteFile(dir / "in.voc", file);
  return Load((dir / "in.voc").string());
}

const Bytes kS = Samples({200, 50, 200});
const Bytes kT = Samples({10, 20});

}  // namespace

TEST(LoadVOC, WalksEveryBlockType) {
  const Bytes H = VocHeader();
  struct Case {
    const char* what;
    Bytes file;
    int result;
    Bytes samples;
    int32_t rate;
    int32_t silence;
  } cases[] = {
      {"type 1, time constant 131", H + Sound1(131, kS) + Terminator(), 0, kS, 8000, 0},
      {"type 1, time constant 255", H + Sound1(255, kS) + Terminator(), 0, kS, 1000000, 0},
      {"type 1, time constant 0", H + Sound1(0, kS), 0, kS, 3906, 0},
      {"type 9 states its rate", H + Sound9(44100, kS) + Terminator(), 0, kS, 44100, 0},
      {"continuation joins the first block", H + Sound1(131, kS) + Sound2(kT), 0, kS + kT, 8000, 0},
      {"a later block's rate is ignored", H + Sound9(44100, kS) + Sound1(131, kT), 0, kS + kT, 44100, 0},
      {"silence sets the warning, samples are joined",
       H + Sound9(22050, kS) + Silence(1000) + Sound2(kT) + Terminator(), 0, kS + kT, 22050, 1},
      {"silence before the first sound block", H + Silence(5) + Sound9(22050, kS), 0, kS, 22050, 1},
      {"blocks 4 to 8, 10 and 255 are skipped",
       H + Block(4, "\x01\x00") + Block(5, "hello") + Block(6, "\x02\x00") + Block(7, "") +
           Block(8, "abcd") + Sound9(22050, kS) + Block(10, "zz") + Block(255, "") + Sound2(kT) +
           Block(5, "tail"),
       0, kS + kT, 22050, 0},
      {"a terminator ends the loading", H + Sound9(22050, kS) + Terminator() + Sound2(kT), 0, kS, 22050, 0},
      {"a sound block of 0 samples ends the loading",
       H + Sound9(22050, kS) + Sound1(131, "") + Sound2(kT), 0, kS, 22050, 0},
      {"type 9 with 12 bytes ends the loading", H + Sound9(22050, kS) + Sound9(8000, "") + Sound2(kT), 0, kS, 22050, 0},
      {"type 2 of 0 bytes ends the loading", H + Sound9(22050, kS) + Sound2("") + Sound2(kT), 0, kS, 22050, 0},
      {"first block of 0 samples", H + Sound1(131, "") + Sound2(kT), 0, "", 8000, 0},
      {"file cut short inside the samples", H + Sound9(22050, kS + kT).substr(0, 16 + 4), 0, Samples({200, 50, 200, 10}), 22050, 0},
      {"cut short inside a later block", H + Sound9(22050, kS) + Sound2(kT).substr(0, 5), 0, kS + kT.substr(0, 1), 22050, 0},
      {"a skipped block running past the end after samples", H + Sound9(22050, kS) + Block(5, "abc").substr(0, 5), 0, kS, 22050, 0},
      {"a skipped block running past the end first", H + Block(5, "abcdef").substr(0, 6), 3, "", 0, 0},
      {"header only", H, 3, "", 0, 0},
      {"terminator as the last byte", H + Bytes(1, '\0'), 3, "", 0, 0},
      {"terminator with one more byte", H + Bytes(2, '\0'), 0, "", 0, 0},
      {"header fields 19 to 25 are not examined",
       Bytes("Creative Voice File") + Bytes("\xFF\xFF\xFF\x00\x00\x12\x34", 7) + Sound9(11025, kS), 0, kS, 11025, 0},
      {"signature differs in case", "Creative voice File" + H.substr(19) + Sound9(11025, kS), 3, "", 0, 0},
      {"shorter than the signature", Bytes("Creative Voice"), 3, "", 0, 0},
      {"type 1 of length 0, first", H + Block(1, ""), 3, "", 0, 0},
      {"type 1 of length 1, first", H + Block(1, "\x83") + Sound2(kS), 3, "", 0, 0},
      {"type 1 of length 1 after samples", H + Sound9(8000, kS) + Block(1, "\x83") + Sound2(kT), 0, kS, 8000, 0},
      {"type 9 of length 11, first", H + Block(9, Bytes(11, '\x01')) + Sound2(kS), 3, "", 0, 0},
      {"type 9 of length 11 after samples", H + Sound9(8000, kS) + Block(9, Bytes(11, '\x01')), 0, kS, 8000, 0},
      {"type 9 rate cut short", H + Block(9, Bytes(20, '\0')).substr(0, 6), 3, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l = LoadBytes(c.file);
    EXPECT_EQ(l.result, c.result);
    if (c.result != kLoadOk) {
      EXPECT_EQ(l.out.find("Actual RAW size"), std::string::npos) << "a failed load never ends";
      continue;
    }
    EXPECT_EQ(l.samples, c.samples);
    EXPECT_EQ(l.rate, c.rate);
    EXPECT_EQ(l.silence, c.silence);
  }
}

TEST(LoadVOC, PrintsItsProgressLines) {
  Bytes file = VocHeader() + Sound1(131, kS) + Silence(3) + Sound2(kT);
  EXPECT_EQ(LoadBytes(file).out,
            "\nSampling Rate:  8000 Hz\nLoading File (" + std::to_string(file.size()) +
                " bytes) ...\n-- Warning: Silence blocks in file (Pauses will be wrong) !\n"
                "Actual RAW size of file in memory: 5 bytes\n");
  file = VocHeader() + Sound1(255, kS);  // wider than the five-place field
  EXPECT_EQ(LoadBytes(file).out, "\nSampling Rate: 1000000 Hz\nLoading File (" +
                                     std::to_string(file.size()) +
                                     " bytes) ...\nActual RAW size of file in memory: 3 bytes\n");
  file = VocHeader() + Bytes(2, '\0');
  EXPECT_EQ(LoadBytes(file).out,
            "\nSampling Rate:     0 Hz\nLoading File (28 bytes) ...\n"
            "Actual RAW size of file in memory: 0 bytes\n");
}

TEST(LoadVOC, RefusesWhatItCannotRead) {
  TempDir dir;
  EXPECT_EQ(Load((dir / "missing.voc").string()).result, kLoadCannotOpen);
  WriteFile(dir / "empty.voc", "");
  EXPECT_EQ(Load((dir / "empty.voc").string()).result, kLoadNoMemory);
  EXPECT_EQ(Load(dir.path().string()).result, kLoadNotRegular);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Load((dir / "fifo").string()).result, kLoadNotRegular);  // and does not block
  EXPECT_EQ(Load("/dev/null").result, kLoadNotRegular);
}

TEST(LoadVOC, TheBufferHoldsTheWholeFile) {
  // The samples go to the front of a buffer as large as the file, so a
  // cut-off block never makes a read run past it.
  TempDir dir;
  Bytes file = VocHeader() + Sound9(44100, Bytes(5000, '\x90')) + Silence(9);
  WriteFile(dir / "in.voc", file);
  ResetConverterState();
  testing::internal::CaptureStdout();
  ASSERT_EQ(LoadVOC((dir / "in.voc").c_str()), kLoadOk);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rawlen, 5000);
  EXPECT_EQ(Bytes(raw, 5000), Bytes(5000, '\x90'));
  ResetConverterState();
}

// A sound block longer than 16 MiB whose writer let the 24-bit length wrap.
// The files are sparse: the samples past the first few are zeros that take
// no disk, and the rule reads only a few bytes of them.
namespace {

constexpr uint64_t k16MiB = uint64_t{1} << 24;

struct LongBlock {
  int type;          // 1 or 9
  uint64_t samples;  // what the block truly holds
  Bytes tail;        // the file's last bytes, behind the samples
  Bytes first = Bytes(16, '\x90');  // the first samples; the rest are zeros
};

// The header, the block with its wrapped length, its fields and samples,
// the tail.
Bytes WriteLongBlock(const fs::path& p, const LongBlock& b) {
  const Bytes fields = b.type == 9 ? LE(44100, 4) + Bytes("\x08\x01\x00\x00\x00\x00\x00\x00", 8)
                                   : Bytes("\xE9\x00", 2);  // 43478 Hz, packing 0
  const uint64_t body = fields.size() + b.samples;
  const Bytes head = VocHeader() + Bytes(1, (char)b.type) + LE((uint32_t)(body & 0xFFFFFF), 3) + fields +
                     b.first.substr(0, (size_t)std::min<uint64_t>(b.samples, b.first.size()));
  WriteSparse(p, head, 26 + 4 + body + b.tail.size(), b.tail);
  return head;
}

// The samples the stated length leaves to the loading: what follows the
// fields up to the stated end, none when the stated end falls inside them.
uint64_t StatedSamples(const LongBlock& b) {
  const uint64_t fields = b.type == 9 ? 12 : 2;
  const uint64_t stated = (fields + b.samples) & 0xFFFFFF;
  return stated > fields ? stated - fields : 0;
}

std::string WrapWarning(uint64_t lost) {
  return "-- Warning: Sound block length wrapped at 16 MiB (" + std::to_string(lost) +
         " bytes of samples not loaded: write the recording again with ffmpeg -i IN.wav -ac 1 -c:a "
         "pcm_u8 OUT.voc, or any writer that goes on in type-2 blocks) !\n";
}

// Loads the file and checks the outcome of a block whose length wrapped:
// the stated samples loaded, the rest named in the warning, no other
// warning, and the first block's rate.
void ExpectWrapped(const fs::path& p, const LongBlock& b) {
  const Loaded l = Load(p.string());
  ASSERT_EQ(l.result, kLoadOk) << l.out;
  const uint64_t loaded = StatedSamples(b);
  EXPECT_EQ(l.samples.size(), loaded);
  const size_t given = (size_t)std::min<uint64_t>(loaded, b.first.size());
  EXPECT_EQ(l.samples, b.first.substr(0, given) + Bytes((size_t)loaded - given, '\0'));
  EXPECT_EQ(l.rate, b.type == 9 ? 44100 : 43478);
  const size_t from = l.out.find("-- Warning:");
  ASSERT_NE(from, std::string::npos) << l.out;
  EXPECT_EQ(l.out.substr(from, l.out.find("Actual RAW size") - from), WrapWarning(b.samples - loaded));
}

}  // namespace

TEST(LoadVOC, FindsAWrappedLengthAtEveryLengthAroundTheWrap) {
  // From 2^24 - 2 to 2^24 + 2 samples and the same around 2^25: the stated
  // length may leave a few samples, none, or end inside the fields.
  for (int type : {1, 9})
    for (uint64_t base : {k16MiB, 2 * k16MiB})
      for (uint64_t samples = base - 2; samples <= base + 2; ++samples) {
        const LongBlock b{type, samples, Terminator()};
        SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(samples) + " samples");
        TempDir dir;
        WriteLongBlock(dir / "long.voc", b);
        ExpectWrapped(dir / "long.voc", b);
      }
}

TEST(LoadVOC, ReadsNoBlocksBehindAWrappedLength) {
  // Behind the stated end lie the block's own samples; here they happen to
  // read as a continuation block of 3 samples, which must not be loaded.
  const Bytes first = Bytes(4, '\x90') + Sound2("\x10\x20\x30");
  for (int type : {1, 9}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const LongBlock b{type, k16MiB + 4, Terminator(), first};
    TempDir dir;
    WriteLongBlock(dir / "long.voc", b);
    ExpectWrapped(dir / "long.voc", b);
  }
}

TEST(LoadVOC, TakesALengthAsWrappedOnlyWhereTheFileSaysSo) {
  // The stated end plus whole multiples of 16 MiB must be the end of the
  // file, or a terminator with at most its three length bytes behind it.
  const uint64_t n = k16MiB + 4;  // the stated length leaves 4 samples
  const Bytes nonzero = "\x7F\x7F\x7F\x7F\x7F";
  struct Row {
    std::string what;
    Bytes tail;
    bool wrapped;
  } rows[] = {
      {"the end of the file at a whole multiple", "", true},
      {"a terminator alone", Bytes(1, '\0'), true},
      {"a terminator and 1 length byte", Bytes(2, '\0'), true},
      {"a terminator and 2 length bytes", Bytes(3, '\0'), true},
      {"a terminator and its 3 length bytes", Bytes(4, '\0'), true},
      {"1 byte that is no terminator", nonzero.substr(0, 1), false},
      {"2 bytes that are no terminator", nonzero.substr(0, 2), false},
      {"3 bytes that are no terminator", nonzero.substr(0, 3), false},
      {"4 bytes that are no terminator", nonzero.substr(0, 4), false},
      {"a terminator and 4 bytes behind it", Bytes(5, '\0'), false},
  };
  for (int type : {1, 9})
    for (const Row& row : rows) {
      SCOPED_TRACE("type " + std::to_string(type) + ": " + row.what);
      const LongBlock b{type, n, row.tail};
      TempDir dir;
      WriteLongBlock(dir / "long.voc", b);
      if (row.wrapped) {
        ExpectWrapped(dir / "long.voc", b);
        continue;
      }
      // Taken as it says: its 4 samples, then the zeros behind them read as
      // a terminator.
      const Loaded l = Load((dir / "long.voc").string());
      EXPECT_EQ(l.result, kLoadOk);
      EXPECT_EQ(l.samples, Bytes(4, '\x90'));
      EXPECT_EQ(l.out.find("wrapped"), std::string::npos) << l.out;
    }
}

TEST(LoadVOC, BlocksThatFillSixteenMiBAreNoWrappedLength) {
  // Behind a short sound block, blocks that end exactly 16 MiB later, at the
  // end of the file: a recording with a long text block, not a wrapped
  // length, as long as every block is well-formed. A sound block among them
  // too short for its own fields is no block: then what follows the first
  // block's stated end is its samples, and its length wrapped.
  const Bytes first = Samples({200, 50, 200});
  const Bytes sound = Sound9(44100, first);
  const Bytes fields9 = LE(44100, 4) + Bytes("\x08\x01\x00\x00\x00\x00\x00\x00", 8);
  struct Row {
    const char* what;
    Bytes blocks = "";  // between the first block and the text block that fills the rest
    Bytes tail = "";
    Bytes more = "";    // samples loaded behind the first block's
    bool wrapped = false;
  } rows[] = {
      {.what = "a text block alone"},
      {.what = "a text block and a terminator", .tail = Terminator()},
      {.what = "a type 9 with samples",
       .blocks = Sound9(44100, Samples({50, 200})),
       .tail = Terminator(),
       .more = Samples({50, 200})},
      {.what = "a type 9 of its fields alone", .blocks = Bytes(1, '\x09') + LE(12, 3) + fields9},
      {.what = "a type 9 one byte short of its fields",
       .blocks = Bytes(1, '\x09') + LE(11, 3) + fields9.substr(0, 11),
       .wrapped = true},
      {.what = "a type 1 of its fields alone", .blocks = Bytes("\x01\x02\x00\x00\xD3\x00", 6), .tail = Terminator()},
      {.what = "a type 1 one byte short of its fields",
       .blocks = Bytes("\x01\x01\x00\x00\xD3", 5),
       .tail = Terminator(),
       .wrapped = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const uint32_t text = (uint32_t)(k16MiB - row.blocks.size() - 4 - row.tail.size());
    const Bytes head = VocHeader() + sound + row.blocks + Bytes(1, (char)kVocText) + LE(text, 3);
    WriteSparse(dir / "text.voc", head, 26 + sound.size() + k16MiB, row.tail);
    const Loaded l = Load((dir / "text.voc").string());
    EXPECT_EQ(l.result, kLoadOk);
    EXPECT_EQ(l.samples, first + row.more);
    if (row.wrapped)
      EXPECT_NE(l.out.find(WrapWarning(k16MiB)), std::string::npos) << l.out;
    else
      EXPECT_EQ(l.out.find("Warning"), std::string::npos) << l.out;
  }
}

// The reference path as a program (LoadVOC and the writer's loop), under
// the fault library: every read error ends the load with its reason, and
// reads cut short or interrupted change nothing. It reads the input,
// counted as the fault library counts: 1 the signature, 2 the rest of the
// header, 3-6 the first block's header and fields, 7 its samples, 8-9 the
// second block's header, 10 its samples, 11-12 the terminator; fstat 1 when
// it opens the file, 2 after the last sample.
TEST(LoadVOC, UnderFaultsOnTheReferencePath) {
  if (const std::string why = FaultsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const Bytes nine = Samples({200, 200, 200, 50, 50, 50, 200, 200, 50});
  const Bytes voc = VocHeader() + Sound9(44100, nine) + Sound2(nine) + Terminator();
  TempDir plain;
  WriteFile(plain / "IN.VOC", voc);
  const RunResult want = RunVordaxil(plain.path(), {"IN.VOC", "OUT.TAP"});
  ASSERT_EQ(want.status, 0) << want.out;
  struct Case {
    const char* what;
    const char* faults;
    const char* load;  // the load's line, or "" when the run converts
  } cases[] = {
      {"the header", "read:2:EIO:IN.VOC", "6 EIO"},
      {"the first block's samples", "read:7:EIO:IN.VOC", "6 EIO"},
      {"a later block's header", "read:8:EIO:IN.VOC", "6 EIO"},
      {"a later block's samples", "read:10:EIO:IN.VOC", "6 EIO"},
      {"the status after the last sample", "fstat:2:EIO:IN.VOC", "6 EIO"},
      {"every read cut short to a byte", "read:1+:short=1:IN.VOC", ""},
      {"every read interrupted once", "read:1+2:EINTR:IN.VOC", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "IN.VOC", voc);
    const RunResult r = kit::Run(ReferenceExe(), dir.path(), {"IN.VOC", "OUT.TAP"}, {.faults = c.faults});
    EXPECT_EQ(r.err, "");
    if (*c.load != '\0') {
      EXPECT_EQ(r.status, 2);
      const std::string line = std::string("\n-- Load: ") + c.load + "\n";
      EXPECT_TRUE(r.out.ends_with(line)) << r.out;
      EXPECT_FALSE(fs::exists(dir / "OUT.TAP"));
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(kBanner + r.out, want.out);
      EXPECT_EQ(ReadFile(dir / "OUT.TAP"), ReadFile(plain / "OUT.TAP"));
    }
    ExpectInvariants(dir.path(), dir / "IN.VOC", voc);
  }
}

// The recording's buffer has the size the file had when it was opened: a
// file that grows while its samples are read is not read into it past that
// size, and the load says the file changed. Here a block that promises a
// million samples where the file holds nine, and the file grown by 2 MB
// while the reader is held at its read of the samples.
TEST(LoadVOC, AFileThatGrowsWhileItIsReadIsNotReadPastItsSize) {
  if (const std::string why = FaultsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const Bytes voc = VocHeader() + Bytes(1, '\x09') + LE(12 + 1000000, 3) + LE(44100, 4) +
                    Bytes("\x08\x01\x00\x00\x00\x00\x00\x00", 8) + Samples({200, 200, 50, 50, 200, 50, 200, 50, 50});
  WriteFile(dir / "IN.VOC", voc);
  Child c = Start(ReferenceExe(), dir.path(), {"IN.VOC", "OUT.TAP"}, {.faults = "read:7:SIGSTOP:IN.VOC"});
  const bool held = WaitUntilStopped(c);
  EXPECT_TRUE(held) << "the reader was never held";
  if (held) {
    std::ofstream grow(dir / "IN.VOC", std::ios::binary | std::ios::app);
    grow << Bytes(2000000, '\x90');
  }
  kill(c.pid, SIGCONT);
  const RunResult r = Wait(c);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n-- Load: 7 0\n")) << r.out;
  EXPECT_FALSE(fs::exists(dir / "OUT.TAP"));
}
