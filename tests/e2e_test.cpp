// The built executable, run in a fresh folder on VOC files the tests write:
// what it prints, its exit status, and the TAP it leaves.
#include <gtest/gtest.h>

#include <filesystem>

#include "expect.h"
#include "kit.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

// At 44100 Hz a sample lasts about 2.8 TAP units, and each half-wave is cut to a whole number
// before two are added into one byte. Half-waves of 3 and 3 samples give 8 + 8 = 0x10, those of 2
// and 1 give 5 + 2 = 0x07. The tests below that expect "\x10\x07" all rest on these nine values.
const Bytes kNine = Samples({200, 200, 200, 50, 50, 50, 200, 200, 50});
const Bytes kNineVoc = VocHeader() + Sound9(44100, kNine) + Terminator();

// The rate and sample count are passed in by hand, not worked out from `voc`, so an expectation
// cannot repeat a parsing mistake of the program.
std::string Loaded(const Bytes& voc, int32_t r, int samples, bool silent = false) {
  char rateline[64];
  snprintf(rateline, sizeof rateline, "\nSampling Rate: %5i Hz\n", r);
  // This size is the whole file's, with header, block fields and terminator, whereas `samples`
  // further down counts sound data alone.
  return std::string(kBanner) + rateline + "Loading File (" + std::to_string(voc.size()) +
         " bytes) ...\n" +
         (silent ? "-- Warning: Silence blocks in file (Pauses will be wrong) !\n" : "") +
         "Actual RAW size of file in memory: " + std::to_string(samples) + " bytes\n";
}

std::string Converted(const Bytes& voc, int32_t r, int samples, bool silent = false) {
  return Loaded(voc, r, samples, silent) + "Creating .TAP file ...\n";
}

}  // namespace

TEST(Converter, ConvertsARecording) {
  TempDir dir;
  WriteFile(dir / "TAPE.VOC", kNineVoc);
  RunResult r = RunVordaxil(dir.path(), {"TAPE.VOC"});
  EXPECT_EQ(r.out, Converted(kNineVoc, 44100, 9));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "TAPE.TAP"), Tap("\x10\x07"));
  ExpectInvariants(dir.path(), dir / "TAPE.VOC", kNineVoc);
}

TEST(Converter, NamesTheOutput) {
  // A default name swaps whatever follows the last dot of the file name for TAP, or appends .TAP
  // if there is no dot. Dots in a folder name do not count: OLD.DIR/TAPE becomes OLD.DIR/TAPE.TAP.
  struct Case {
    std::vector<std::string> args;  // the input is created under args[0]
    std::string output;
  } cases[] = {
      {{"TAPE.VOC"}, "TAPE.TAP"},
      {{"tape.voc"}, "tape.TAP"},
      {{"ARCHIVE.OLD.VOC"}, "ARCHIVE.OLD.TAP"},
      {{"NAME."}, "NAME.TAP"},
      {{"TAPE"}, "TAPE.TAP"},
      {{"OLD.DIR/TAPE"}, "OLD.DIR/TAPE.TAP"},
      {{"./tape"}, "tape.TAP"},
      {{"TAPE.VOC", "OUT.DAT"}, "OUT.DAT"},
      {{"TAPE.VOC", "OUT"}, "OUT"},          // typed names are used exactly, no extension added
      {{"-h"}, "-h.TAP"},                   // an argument with a dash is a file name
      {{"TAPE.VOC", "sub.d/out.tap"}, "sub.d/out.tap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir dir;
    fs::create_directories(dir / "OLD.DIR");
    fs::create_directories(dir / "sub.d");
    WriteFile(dir / c.args[0], kNineVoc);
    RunResult r = RunVordaxil(dir.path(), c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / c.output), Tap("\x10\x07"));
    ExpectInvariants(dir.path(), dir / c.args[0], kNineVoc);
  }
}

TEST(Converter, HandlesNamesLongerThan254Characters) {
  TempDir dir;
  // The relative path comes to 120 + 1 + 120 + 1 + 202 = 444 characters, yet each component stays
  // below the usual 255-byte limit for one name, so the file system accepts it.
  fs::path sub = dir / std::string(120, 'd') / std::string(120, 'e');
  fs::create_directories(sub);
  std::string rel = (fs::path(std::string(120, 'd')) / std::string(120, 'e') /
                     (std::string(200, 'f') + ".v"))
                        .string();
  WriteFile(dir / rel, kNineVoc);
  RunResult r = RunVordaxil(dir.path(), {rel});
  EXPECT_EQ(r.status, 0) << r.out;
  // The default output lands beside the input, not in the folder the run was started from.
  EXPECT_EQ(ReadFile(sub / (std::string(200, 'f') + ".TAP")), Tap("\x10\x07"));
  ExpectInvariants(dir.path(), dir / rel, kNineVoc);
}

TEST(Converter, UsageAndCommandLineErrors) {
  TempDir dir;
  WriteFile(dir / "A.VOC", kNineVoc);
  RunResult r = RunVordaxil(dir.path(), {});
  EXPECT_EQ(r.out, std::string(kBanner) + "\nUsage: VORDAXIL FILE.VOC [OUTPUT.TAP]\n");
  EXPECT_EQ(r.status, 1);

  // A.VOC exists and could be converted, so the number of names alone must stop this run.
  r = RunVordaxil(dir.path(), {"A.VOC", "B.TAP", "C"});
  EXPECT_EQ(r.out, ErrorLine("Too Many files on command line!"));
  EXPECT_EQ(r.status, 1);

  for (const char* name : {"missing.voc", "/?", "-h"}) {
    r = RunVordaxil(dir.path(), {name});
    EXPECT_EQ(r.out, ErrorLine("Input file not found!")) << name;
    EXPECT_EQ(r.status, 1) << name;
  }
  // Nothing but the input is there: no output or temporary file was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(Converter, RefusesCorruptInputBeforeAnyOutputExists) {
  struct Case {
    const char* what;
    Bytes file;
    std::string out_suffix;  // what follows the banner
  } cases[] = {
      {"no signature", Bytes("RIFF....WAVEfmt xxxxxxxxxxxxxxxx"),
       "\n-- Error: Input file corrupt or in a wrong format!\n"},
      {"header only", VocHeader(), "\n-- Error: Input file corrupt or in a wrong format!\n"},
      {"empty file", "", "\n-- Error: Not enough memory to load input file!\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "IN.VOC", c.file);
    RunResult r = RunVordaxil(dir.path(), {"IN.VOC"});
    EXPECT_EQ(r.out, kBanner + c.out_suffix) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_FALSE(fs::exists(dir / "IN.TAP")) << c.what;
    ExpectInvariants(dir.path(), dir / "IN.VOC", c.file);
  }
}

TEST(Converter, EmptyRecordingGivesTheBareHeader) {
  TempDir dir;
  // A header with nothing after it is refused as corrupt, but these two zero bytes make it a
  // recording without samples. No sound block sets a rate, hence the expected 0 Hz and 0 bytes.
  Bytes voc = VocHeader() + Bytes(2, '\0');  // a terminator cut short after one byte
  WriteFile(dir / "E.VOC", voc);
  RunResult r = RunVordaxil(dir.path(), {"E.VOC"});
  EXPECT_EQ(r.out, Converted(voc, 0, 0));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "E.TAP"), Tap(""));
}

TEST(Converter, JoinsBlocksAroundSilenceAndWarns) {
  TempDir dir;
  // Rate byte 211 means 1000000 / (256 - 211) = 22222 Hz. The low half-wave spans both sound
  // blocks, 2 samples in the first and 1 in the second, and must be measured as one of 3. The
  // silence only causes the warning: the size stays 5 + 4 = 9.
  Bytes voc = VocHeader() + Sound1(211, Samples({200, 200, 200, 50, 50})) + Silence(2000) +
              Block(5, "comment") + Sound2(Samples({50, 200, 200, 50})) + Terminator();
  WriteFile(dir / "S.VOC", voc);
  RunResult r = RunVordaxil(dir.path(), {"S.VOC"});
  // 22222 Hz: half-waves 3, 3, 2, 1 samples are 16, 16, 11, 5 units.
  EXPECT_EQ(r.out, Converted(voc, 22222, 9, true));
  // The bytes are 16 + 16 = 0x20 and 11 + 5 = 0x10. If the pause or the block border split the low
  // half-wave, the first byte would differ.
  EXPECT_EQ(ReadFile(dir / "S.TAP"), Tap("\x20\x10"));
}
