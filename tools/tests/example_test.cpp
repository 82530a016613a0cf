// The bundled example: its BASIC program tokenised as the machine stores
// it, the committed files being what examples/make-demo.sh makes, and the
// recording coming back out of the converter's TAP. (basic2prg's refusals
// are in bad_input_test.cpp.)
#include "tapetest.h"

using namespace tapetest;

namespace {

// One program line as basic2prg stores it at `addr`: link, number, text, 0.
Bytes Line(unsigned addr, unsigned number, const Bytes& body) {
  unsigned next = addr + 4 + (unsigned)body.size() + 1;
  return Bytes{(char)(next & 0xFF), (char)(next >> 8), (char)(number & 0xFF),
               (char)(number >> 8)} +
         body + Bytes(1, '\0');
}

}  // namespace

TEST(Basic2Prg, TokenisesLinesAsTheMachineStoresThem) {
  struct Case {
    const char* line;
    Bytes body;
  };
  const Case cases[] = {
      {"10 PRINT \"HI\"", "\x99 \"HI\""},
      {"10 print \"goto\"", "\x99 \"GOTO\""},  // upper case, no tokens inside strings
      {"10 REM PRINT:GOTO", "\x8F PRINT:GOTO"},
      {"10 DATA PRINT,1:PRINT", "\x83 PRINT,1:\x99"},
      {"10 ?A", "\x99" "A"},
      {"10 INPUT#1,A$:PRINT#1,A$", "\x84" "1,A$:\x98" "1,A$"},
      {"10 IFA>1THEN20", "\x8B" "A\xB1" "1\xA7" "20"},
      {"10 A=INT(RND(1)*6)+1", "A\xB2\xB5(\xBB(1)\xAC" "6)\xAA" "1"},
      {"10 GOTO 10", "\x89 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    WriteFile(dir / "p.bas", std::string(c.line) + "\n");
    Result r = Sh(dir.path(), Q(kBasic) + " p.bas p.prg");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "p.prg"), Bytes("\x01\x08", 2) + Line(0x0801, 10, c.body) +
                                           Bytes(2, '\0'));
  }

  // Lines chain through their links; two zero bytes end the program.
  TempDir dir;
  WriteFile(dir / "p.bas", "10 PRINT\r\n\n 20 END\n");
  ASSERT_EQ(Sh(dir.path(), Q(kBasic) + " p.bas p.prg").status, 0);
  Bytes first = Line(0x0801, 10, "\x99");
  EXPECT_EQ(ReadFile(dir / "p.prg"), Bytes("\x01\x08", 2) + first +
                                         Line(0x0801 + (unsigned)first.size(), 20, "\x80") +
                                         Bytes(2, '\0'));
}

TEST(Example, CommittedFilesAreWhatTheScriptMakes) {
  TempDir dir;
  Result r = Sh(dir.path(), "bash " + Q((kExamples / "make-demo.sh").string()) + " " +
                                Q(BUILD_DIR) + " .");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir / "demo.prg"), ReadFile(kExamples / "demo.prg"))
      << "examples/demo.prg is stale: run examples/make-demo.sh BUILD_DIR";
  EXPECT_EQ(ReadFile(dir / "demo.voc"), ReadFile(kExamples / "demo.voc"))
      << "examples/demo.voc is stale: run examples/make-demo.sh BUILD_DIR";
}

TEST(Example, RecordingConvertsAndDecodes) {
  TempDir dir;
  fs::copy_file(kExamples / "demo.voc", dir / "demo.voc");
  Trip t = ConvertAndDecode(dir.path(), "demo.voc");
  ASSERT_EQ(t.convert.status, 0) << t.convert.out;
  EXPECT_NE(t.convert.out.find("Sampling Rate: 22222 Hz"), std::string::npos) << t.convert.out;
  ASSERT_EQ(t.decode.status, 0) << t.decode.out;
  EXPECT_NE(t.decode.out.find("Name:          \"VORDAXIL DEMO\""), std::string::npos)
      << t.decode.out;
  EXPECT_NE(t.decode.out.find("Start address: $0801\n  End address:   $0871"), std::string::npos)
      << t.decode.out;
  EXPECT_EQ(ReadFile(dir / "out.prg"), ReadFile(kExamples / "demo.prg"));
}
