// Broken and hostile VOC files through the built executable. Each row states
// the whole outcome: every line printed, the exit status, and the TAP or its
// absence. Every run must also leave the input as it was, no temporary file,
// and no TAP whose size differs from 20 plus its length field. The loader's
// result codes for most of these shapes are checked in-process by the VOC
// reader's table; here it is what the user gets, and, in the sanitizer and
// memcheck runs, that no such file makes the converter touch memory it must
// not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "expect.h"
#include "kit.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

const char kCorrupt[] = "Input file corrupt or in a wrong format!";

const Bytes H = VocHeader();
// At 44100 Hz (and at 43478 Hz, time constant 233): half-waves of 3, 3, 2
// and 1 samples, data 10 07.
const Bytes kNine = Samples({200, 200, 200, 50, 50, 50, 200, 200, 50});
const Bytes kNineData = "\x10\x07";
// Three more samples: a fifth half-wave, which shows whether a block behind
// the broken one was loaded: data 10 07 08.
const Bytes kMore = Samples({200, 200, 200});
const Bytes kNineMoreData = "\x10\x07\x08";

enum Outcome {
  kConverts,       // exit 0 and a TAP
  kRefused,        // the first block walk fails: only the error line
  kRefusedOnRate,  // samples loaded at an unusable rate: the loading lines, then the error
};

struct Row {
  std::string what;
  Bytes file;
  Outcome outcome;
  int32_t rate = 0;      // the rate printed, where the run gets that far
  size_t samples = 0;    // the samples loaded (kConverts)
  Bytes data = "";       // the TAP's data bytes (kConverts)
  bool silence = false;  // the warning is printed (kConverts)
  std::string warnings = "";  // the lines printed after it (kConverts)
};

const char kCutShort[] = "-- Warning: File ends inside a block (the recording is cut short) !\n";

// The same row with these warning lines printed after loading.
Row Warns(Row row, const std::string& lines) {
  row.warnings += lines;
  return row;
}

Row Converts(std::string what, Bytes file, int32_t rate, size_t samples, Bytes data,
             bool silence = false) {
  return Row{.what = std::move(what),
             .file = std::move(file),
             .outcome = kConverts,
             .rate = rate,
             .samples = samples,
             .data = std::move(data),
             .silence = silence};
}
Row Refused(std::string what, Bytes file) {
  return Row{.what = std::move(what), .file = std::move(file), .outcome = kRefused};
}
Row RefusedOnRate(std::string what, Bytes file, int32_t rate) {
  return Row{.what = std::move(what), .file = std::move(file), .outcome = kRefusedOnRate, .rate = rate};
}

// A block whose length field says `length`, whatever its body holds.
Bytes WithLength(Bytes block, uint32_t length) { return block.replace(1, 3, LE(length, 3)); }

std::string ExpectedOutput(const Row& row) {
  if (row.outcome == kRefused) return ErrorLine(kCorrupt);
  char rateline[64];
  snprintf(rateline, sizeof rateline, "\nSampling Rate: %5i Hz\n", row.rate);
  std::string out = std::string(kBanner) + rateline + "Loading File (" +
                    std::to_string(row.file.size()) + " bytes) ...\n";
  if (row.outcome == kRefusedOnRate) return out + "\n-- Error: " + kCorrupt + "\n";
  if (row.silence) out += "-- Warning: Silence blocks in file (Pauses will be wrong) !\n";
  return out + row.warnings + "Actual RAW size of file in memory: " + std::to_string(row.samples) +
         " bytes\nCreating .TAP file ...\n";
}

void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    WriteFile(dir / "IN.VOC", row.file);
    // A generous limit: the memcheck run is many times slower. It only
    // catches a hang; speed is measured by the benchmarks.
    RunResult r = RunVordaxil(dir.path(), {"IN.VOC"}, {.fsize_limit = std::nullopt, .timeout_s = 120});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "") << "nothing goes to the error stream, no sanitizer report either";
    EXPECT_EQ(r.out, ExpectedOutput(row));
    if (row.outcome == kConverts) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(ReadFile(dir / "IN.TAP"), Tap(row.data));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(fs::exists(dir / "IN.TAP")) << "refused before any output exists";
    }
    ExpectInvariants(dir.path(), dir / "IN.VOC", row.file);
  }
}

}  // namespace

TEST(BrokenFiles, LengthsRunningPastTheEnd) {
  // A length field larger than the file must never make a read or a copy go
  // past the buffer, which is only as large as the file.
  const Bytes lost = WithLength(Silence(10), 0xFFFFFF);
  RunRows({
      Warns(Converts("type 9 claims 16 MiB, 9 samples are there",
                     H + WithLength(Sound9(44100, kNine), 0xFFFFFF), 44100, 9, kNineData),
            kCutShort),
      Warns(Converts("type 1 claims 16 MiB, 9 samples are there",
                     H + WithLength(Sound1(233, kNine), 0xFFFFFF), 43478, 9, kNineData),
            kCutShort),
      Warns(Converts("a continuation claims 16 MiB after samples",
                     H + Sound9(44100, kNine) + WithLength(Sound2(kMore), 0xFFFFFF), 44100, 12,
                     kNineMoreData),
            kCutShort),
      Warns(Converts("a skipped block jumps past the end and over a sound block",
                     H + Sound9(44100, kNine) + WithLength(Block(5, "note"), 0xFFFFFF) +
                         Sound2(kMore),
                     44100, 9, kNineData),
            kCutShort),
      Refused("a silence block jumps past the end before any sound", H + lost + Sound9(44100, kNine)),
      Warns(Converts("a silence block jumps past the end after samples",
                     H + Sound9(44100, kNine) + lost + Sound2(kMore), 44100, 9, kNineData, true),
            kCutShort),
      Converts("a thousand silences of 65535 samples each between two sound blocks",
               [&] {
                 Bytes f = H + Sound9(44100, kNine);
                 for (int i = 0; i < 1000; ++i) f += Silence(0xFFFF);
                 return f + Sound2(kMore) + Terminator();
               }(),
               44100, 12, kNineMoreData, true),
  });
}

TEST(BrokenFiles, SoundBlocksTooShortForTheirFields) {
  // A body shorter than the fields the walk reads from it has no samples:
  // before any samples the file is corrupt, after them the loading ends
  // there. The continuation behind it is never read.
  const Bytes fields1("\xE9\x00", 2);  // time constant 233, packing 0
  const Bytes fields9 = LE(44100, 4) + Bytes("\x08\x01\x00\x00\x00\x00\x00\x00", 8);
  std::vector<Row> rows;
  for (size_t length : {0, 1}) {
    Bytes block = Block(1, fields1.substr(0, length));
    rows.push_back(Refused("type 1 of length " + std::to_string(length) + " first",
                           H + block + Sound2(kNine)));
    rows.push_back(Converts("type 1 of length " + std::to_string(length) + " after samples",
                            H + Sound9(44100, kNine) + block + Sound2(kMore), 44100, 9, kNineData));
  }
  rows.push_back(Converts("type 1 of length 2 first: its rate, no samples",
                          H + Block(1, fields1) + Sound2(kNine), 43478, 0, ""));
  rows.push_back(Converts("type 1 of length 2 after samples",
                          H + Sound9(44100, kNine) + Block(1, fields1) + Sound2(kMore), 44100, 9,
                          kNineData));
  for (size_t length : {0, 4, 11}) {
    Bytes block = Block(9, fields9.substr(0, length));
    rows.push_back(Refused("type 9 of length " + std::to_string(length) + " first",
                           H + block + Sound2(kNine)));
    rows.push_back(Converts("type 9 of length " + std::to_string(length) + " after samples",
                            H + Sound1(233, kNine) + block + Sound2(kMore), 43478, 9, kNineData));
  }
  rows.push_back(Converts("type 9 of length 12 first: its rate, no samples",
                          H + Block(9, fields9) + Sound2(kNine), 44100, 0, ""));
  RunRows(rows);
}

TEST(BrokenFiles, HeadersAndFieldsCutOff) {
  // A header or field that the end of the file cuts short counts as read,
  // its missing bytes as 0; no samples can follow it.
  std::vector<Row> rows;
  const Bytes sound9 = Sound9(44100, kNine);
  // The bytes a short signature lacks are never compared.
  rows.push_back(Refused("the signature one byte short", H.substr(0, 18)));
  for (size_t cut : {1, 2, 3}) {
    const std::string after = " cut after " + std::to_string(cut) + " bytes";
    rows.push_back(Refused("the file header" + after, H.substr(0, 19 + cut)));
    rows.push_back(Refused("the first block header" + after, H + sound9.substr(0, cut)));
    rows.push_back(Warns(Converts("a later block header" + after,
                                  H + sound9 + Sound2(kMore).substr(0, cut), 44100, 9, kNineData),
                         kCutShort));
    rows.push_back(Refused("the type 9 rate" + after, H + sound9.substr(0, 4 + cut)));
    // A rate cut short is no rate of the recording's.
    rows.push_back(Warns(Converts("a later type 9 rate" + after,
                                  H + sound9 + Sound9(8000, kMore).substr(0, 4 + cut), 44100, 9,
                                  kNineData),
                         kCutShort));
    // The rate is whole; the bits, channels and format are not examined.
    rows.push_back(Warns(Converts("the type 9 format fields" + after,
                                  H + sound9.substr(0, 8 + cut), 44100, 0, ""),
                         kCutShort));
  }
  rows.push_back(Refused("the type 1 packing byte missing", H + Sound1(233, kNine).substr(0, 5)));
  RunRows(rows);
}

TEST(BrokenFiles, RatesTheConversionCannotTake) {
  // Eight times the rate divides the half-wave lengths: 0, negative and
  // above 268435455 are refused once samples exist, before any output file.
  RunRows({
      RefusedOnRate("a continuation first: no rate", H + Sound2(kNine), 0),
      RefusedOnRate("type 9 rate 0", H + Sound9(0, kNine), 0),
      RefusedOnRate("type 9 rate -1", H + Sound9(-1, kNine), -1),
      RefusedOnRate("type 9 rate -44100", H + Sound9(-44100, kNine), -44100),
      RefusedOnRate("type 9 rate 268435456", H + Sound9(268435456, kNine), 268435456),
      RefusedOnRate("type 9 rate -2147483648", H + Sound9(INT32_MIN, kNine), INT32_MIN),
      RefusedOnRate("a continuation first, behind a silence",
                    H + Silence(100) + Sound2(kNine) + Terminator(), 0),
      Converts("type 9 rate 268435455, the largest: every half-wave is 0 units",
               H + Sound9(268435455, kNine), 268435455, 9, Bytes(2, '\0')),
      Warns(Converts("a later block's rate of 0 is not used",
                     H + Sound9(44100, kNine) + Sound9(0, kMore), 44100, 12, kNineMoreData),
            "-- Warning: Sound blocks at 0 Hz after the first at 44100 Hz (all read at 44100 Hz: "
            "their waves are mistimed) !\n"),
      Converts("rate 0 without samples: the empty recording", H + Sound9(0, ""), 0, 0, ""),
      Converts("rate 268435456 without samples: the empty recording",
               H + Sound9(268435456, "") + Sound2(kNine), 268435456, 0, ""),
      Converts("a continuation of 0 bytes first: the empty recording",
               H + Sound2("") + Sound2(kNine), 0, 0, ""),
  });
}

TEST(BrokenFiles, AMegabyteOfEmptyBlocks) {
  // 262144 empty marker blocks before the first sound block and as many
  // between two: each is passed over without a seek, and the run ends.
  Bytes empties;
  for (int i = 0; i < 262144; ++i) empties += Block(4, "");
  ASSERT_EQ(empties.size(), 1u << 20);
  RunRows({
      Converts("a megabyte of type 4 blocks before and between sound blocks",
               H + empties + Sound9(44100, kNine) + empties + Sound2(kMore), 44100, 12,
               kNineMoreData),
  });
}

TEST(BrokenFiles, HalfWavesBeyondTheIntRange) {
  // At 1 Hz a half-wave of 17438 samples is more TAP units than an int
  // holds; it must make the overflow byte 0, never a wrapped-around value.
  const Bytes low = Bytes(17438, '\x20');
  RunRows({
      Converts("17438 low samples, then 1 high, then 1 low", H + Sound9(1, low + "\xE0\x20"), 1,
               17440, Bytes(2, '\0')),
      Converts("1 low, then 17438 high samples", H + Sound9(1, Bytes(1, '\x20') + Bytes(17438, '\xE0')), 1,
               17439, Bytes(1, '\0')),
      Converts("a half-wave of 17438 samples across two blocks",
               H + Sound9(1, low.substr(0, 9000)) + Sound2(low.substr(9000)), 1, 17438,
               Bytes(1, '\0')),
      Converts("17437 samples still fit the int range and overflow the byte",
               H + Sound9(1, Bytes(17437, '\x20')), 1, 17437, Bytes(1, '\0')),
      // At 500 Hz the same 17438 seconds are 8719000 samples, and a single
      // sample is 246 units: a wrapped first half would let it through.
      Converts("17438 seconds at 500 Hz, then a half-wave of 246 units",
               H + Sound9(500, Bytes(8719000, '\x20') + "\xE0"), 500, 8719001, Bytes(1, '\0')),
  });
}

TEST(BrokenFiles, InputsTooLargeToLoad) {
  // Past 2147483647 bytes the input is refused before it is read; at
  // exactly 2147483647 it converts (the zeros behind its one sound block
  // read as a terminator). At 4 GiB and a few bytes, taken modulo 2^32 the
  // size would be that of the small recording at its start. The files are
  // sparse, so they cost no disk.
  const Bytes voc = H + Sound9(44100, kNine);
  for (uintmax_t size : {uintmax_t{INT32_MAX}, uintmax_t{1} << 31, (uintmax_t{1} << 32) + voc.size()}) {
    SCOPED_TRACE(size);
    TempDir dir;
    WriteFile(dir / "BIG.VOC", voc);
    ASSERT_EQ(truncate((dir / "BIG.VOC").c_str(), (off_t)size), 0);
    RunResult r = RunVordaxil(dir.path(), {"BIG.VOC"});
    EXPECT_EQ(r.err, "");
    if (size == INT32_MAX) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("Loading File (2147483647 bytes) ...\n"), std::string::npos) << r.out;
      EXPECT_EQ(ReadFile(dir / "BIG.TAP"), Tap(kNineData));
      continue;
    }
    EXPECT_EQ(r.out, ErrorLine("Input file BIG.VOC is larger than 2147483647 bytes!"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fs::file_size(dir / "BIG.VOC"), size);
    std::ifstream in(dir / "BIG.VOC", std::ios::binary);
    Bytes head(voc.size(), '\0');
    in.read(head.data(), (std::streamsize)head.size());
    EXPECT_EQ(head, voc);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1)
        << "no output and no temporary file";
  }
}
