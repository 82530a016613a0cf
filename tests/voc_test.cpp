// The VOC reader: signature, block walk for every block type, loading, and
// the files it refuses. The rates the conversion cannot take are one table
// with the other broken files (broken_files_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"

using namespace kit;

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
