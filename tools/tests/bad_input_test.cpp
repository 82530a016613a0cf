// Bad input to every tape tool: each ends with its error line and a status
// that says so, never with an abort or an uncaught exception, and leaves no
// output file behind.
#include <algorithm>

#include "tapetest.h"

using namespace tapetest;

namespace {

// Runs three command-line tools on malformed, oversized, missing or misplaced input and checks how
// each run ends. Every test fills its own temporary folder with fixtures, lists runs as table rows
// of arguments, exit status and expected text, and passes each row to one shared checker. The rows
// of a test share that folder and mostly the same output names, so a single look after the loop
// shows whether a refused run left a file. Fixtures must therefore be written before the loop
// starts.
struct BadCase {
  std::vector<std::string> args;
  // 1 goes with a refused command line or file, 2 with a TAP that is read but yields no program,
  // and 0 with odd input that must still succeed.
  int status;
  std::string says;  // part of the error line
};

// Despite its name this also checks rows that expect status 0 or 2; only the shape of the error
// line is reserved for status 1. Its checks are EXPECTs, so one failing row does not keep the
// later rows from running.
void ExpectRefused(const std::string& tool, const std::string& name, const TempDir& dir,
                   const BadCase& c) {
  std::string shown = name;
  for (const std::string& a : c.args) (shown += " ") += a.substr(0, 40);
  SCOPED_TRACE(shown);
  // The tool runs inside the temporary folder, so the relative names in a row resolve to the
  // fixtures there.
  RunResult r = Run(tool, dir.path(), c.args, {.timeout_s = 60});
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // Both streams are searched together, so a row need not say which of them carries its text.
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find(c.says), std::string::npos) << said;
  // The C++ runtime prints these words when an exception goes uncaught.
  EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
  // A file name's control bytes are quoted, never sent to the terminal.
  EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  // Usage text also comes with status 1 but is exempt from the one-line form.
  if (c.status == 1 && said.find("Usage:") == std::string::npos) {
    // One line on the error stream, naming the tool.
    EXPECT_EQ(r.err.rfind(name + ": ", 0), 0u) << r.err;
    // Counting newlines also catches a last line left unterminated: the count would then be 0.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace

TEST(BadInput, Basic2Prg) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  WriteFile(dir / "ok.bas", "10 END\n");
  // Each listing breaks one rule of line numbering or size. Equal numbers get a listing of their
  // own because numbers must strictly rise, not merely never fall.
  struct Listing {
    const char* name;
    Bytes text;
  } listings[] = {
      {"nonumber.bas", "PRINT\n"},
      {"falling.bas", "20 END\n10 END\n"},
      {"same.bas", "10 END\n10 END\n"},
      {"high.bas", "64000 END\n"},
      {"huge.bas", "99999999999999999999 END\n"},  // 20 digits: past every integer type
      {"long.bas", [] {
         Bytes b;
         // The 400 lines carry 40000 X characters alone, more than the 38911 bytes BASIC has free
         // on a C64. Their numbers rise from 1, so only the size is at fault.
         for (int i = 1; i <= 400; ++i) b += std::to_string(i) + " REM " + Bytes(100, 'X') + "\n";
         return b;
       }()},
  };
  for (const Listing& l : listings) WriteFile(dir / l.name, l.text);
  // 64000 is the first number past the limit of 63999, and the 20-digit number must give the same
  // message instead of wrapping round to a small value.
  const BadCase cases[] = {
      {{}, 1, "Usage: basic2prg"},
      {{"ok.bas"}, 1, "Usage: basic2prg"},
      {{"missing.bas", "o.prg"}, 1, "cannot open missing.bas"},
      {{"folder", "o.prg"}, 1, "folder is a folder, not a file"},
      {{"nonumber.bas", "o.prg"}, 1, "line 1 has no line number"},
      {{"falling.bas", "o.prg"}, 1, "line 2: line numbers must rise"},
      {{"same.bas", "o.prg"}, 1, "line 2: line numbers must rise"},
      {{"high.bas", "o.prg"}, 1, "line 1: line numbers end at 63999"},
      {{"huge.bas", "o.prg"}, 1, "line 1: line numbers end at 63999"},
      {{"long.bas", "o.prg"}, 1, "the program is too long for BASIC memory"},
      {{"ok.bas", "folder"}, 1, "cannot create output file folder (Is a directory)"},
      {{"/dev/zero", "o.prg"}, 1, "/dev/zero is not a regular file"},
      {{"ok.bas", "ok.bas"}, 1, "output file ok.bas is the input file"},
  };
  for (const BadCase& c : cases) ExpectRefused(kBasic, "basic2prg", dir, c);
  EXPECT_FALSE(fs::exists(dir / "o.prg"));
}

TEST(BadInput, TapDecode) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // This has to be an ASSERT: the version and length fixtures below are edited copies of this
  // tape.
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " " + Q((kExamples / "demo.prg").string()) + " --tap ok.tap")
                .status,
            0);
  const Bytes ok = ReadFile(dir / "ok.tap");
  Bytes v1 = ok;
  // Byte 12 holds the version, right after the 12 characters of the signature.
  v1[12] = 1;
  WriteFile(dir / "v1.tap", v1);
  WriteFile(dir / "text.tap", "hello, this is no tape image at all");
  // The explicit length keeps the NUL bytes, which would otherwise end the string at 12. At 19
  // bytes the file has the right signature but is one byte short of the 20-byte header.
  WriteFile(dir / "short.tap", Bytes("C64-TAPE-RAW\0\0\0\0\0\0\0", 19));
  WriteFile(dir / "empty.tap", Tap(""));
  // 0x30 is 48 units, the length of a short wave, so the tape is 5000 short waves and nothing
  // else.
  WriteFile(dir / "pilot.tap", Tap(Bytes(5000, '\x30')));
  // A terabyte that is no TAP, sparse: read whole, it would take minutes
  // and all the memory there is.
  WriteFile(dir / "huge.tap", "hello, this is no tape image at all");
  // The cast comes before the shift because 1 << 40 does not fit a 32-bit int.
  fs::resize_file(dir / "huge.tap", uintmax_t(1) << 40);
  // Length fields that lie, both ways: the waves the file holds are read.
  Bytes more = ok, fewer = ok;
  // The wave count sits in bytes 16 to 19, lowest byte first: 0x0F4240 is 15 * 65536 + 66 * 256 +
  // 64 = 1000000.
  more[16] = '\x40', more[17] = '\x42', more[18] = '\x0F', more[19] = 0;  // 1000000
  fewer[16] = 5, fewer[17] = fewer[18] = fewer[19] = 0;
  WriteFile(dir / "more.tap", more);
  WriteFile(dir / "fewer.tap", fewer);
  // Names with an escape sequence in them, as a hostile archive may hold.
  WriteFile(dir / "e\x1b[2J.tap", ok);
  // Past the 20-byte header a version 0 image holds one byte per wave, so the size less 20 is the
  // true count.
  const std::string held = std::to_string(ok.size() - 20);
  // A row holds one expected text, so empty.tap appears twice, once for the error and once for the
  // diagnosis. Rows that succeed write to names other than o.prg, or the check after the loop
  // would fail.
  const BadCase cases[] = {
      {{}, 1, "Usage: tapdecode"},
      {{"a.tap", "b.prg", "c"}, 1, "Usage: tapdecode"},
      {{"missing.tap"}, 1, "cannot open missing.tap"},
      {{"folder"}, 1, "folder is a folder, not a file"},
      {{"text.tap"}, 1, "text.tap is not a TAP image"},
      {{"short.tap"}, 1, "short.tap is not a TAP image"},
      {{"v1.tap"}, 1, "version 1; only version 0 is read"},
      {{"/dev/zero", "o.prg"}, 1, "/dev/zero is not a regular file"},
      {{"huge.tap", "o.prg"}, 1, "huge.tap is not a TAP image"},
      {{"more.tap", "more.prg"}, 0,
       "Note: the TAP header states 1000000 waves, the file holds " + held + "; all are read\n"},
      {{"fewer.tap", "fewer.prg"}, 0,
       "Note: the TAP header states 5 waves, the file holds " + held + "; all are read\n"},
      {{"ok.tap", "nofolder/o.prg"}, 1,
       "cannot create output file nofolder/o.prg (No such file or directory)"},
      {{"empty.tap", "o.prg"}, 2, "no readable program header found in empty.tap (0 blocks seen)"},
      {{"empty.tap", "o.prg"}, 2, "Diagnosis: silence or no waves. The tape holds 0 waves"},
      {{"pilot.tap", "o.prg"}, 2, "Diagnosis: a pilot tone only, no data. 5000 short waves"},
      {{"--plot"}, 1, "Usage: tapdecode"},
      {{"ok.tap", "--plot"}, 1, "Usage: tapdecode"},
      {{"--plot", "nofolder/p.svg", "ok.tap", "o.prg"}, 1,
       "cannot create output file nofolder/p.svg (No such file or directory)"},
      // Every file name printed, quoted as a shell reads it back.
      {{"missing\x1b.tap"}, 1, "cannot open 'missing'$'\\033''.tap' (No such file or directory)"},
      {{"ok.tap", "no\x1b/o.prg"}, 1,
       "cannot create output file 'no'$'\\033''/o.prg' (No such file or directory)"},
      {{"--plot", "p\x1b.svg", "e\x1b[2J.tap", "o\x1b.prg"}, 0,
       "Drew 'p'$'\\033''.svg'\nWrote 'o'$'\\033''.prg' (114 bytes)\n"},
      {{"--all", "d\x1b", "e\x1b[2J.tap"}, 0,
       "Made folder 'd'$'\\033'\nWrote 'd'$'\\033''/01-DEMO.prg' (114 bytes)\n"},
  };
  for (const BadCase& c : cases) ExpectRefused(kDecode, "tapdecode", dir, c);
  EXPECT_FALSE(fs::exists(dir / "o.prg"));
  const Bytes demo = ReadFile(kExamples / "demo.prg");
  // A wrong count must neither cut the program short nor add to it: both outputs equal the program
  // the tape was made from.
  EXPECT_EQ(ReadFile(dir / "more.prg"), demo);
  EXPECT_EQ(ReadFile(dir / "fewer.prg"), demo);
}

TEST(BadInput, TapeSynth) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // One byte is half a load address.
  WriteFile(dir / "one.prg", "\x01");
  // The load address, low byte first, is $FFF0. Only 16 bytes fit from there up to $FFFF, and the
  // body has 32.
  WriteFile(dir / "high.prg", Bytes("\xF0\xFF", 2) + Bytes(32, 'x'));
  WriteFile(dir / "ok.prg", RandomPrg(4, 1));
  WriteFile(dir / "two.prg", RandomPrg(4, 2));
  // Two address bytes and 65536 of program make 65538, the longest file allowed; this one is a
  // single byte longer.
  WriteFile(dir / "long.prg", Bytes(65539, 'x'));  // a program of 65537 bytes
  // Numeric options are tried just outside their range (7999), past what the type can hold
  // (1e999), with trailing letters (44k) and as nan. The row with two.prg first shows that the
  // output is compared with every input, not just the first.
  const BadCase cases[] = {
      {{}, 1, "Usage: tapesynth"},
      {{"one.prg", "--tap", "o.tap"}, 1, "lacks the two-byte load address"},
      {{"folder", "--tap", "o.tap"}, 1, "folder is a folder, not a file"},
      {{"high.prg", "--tap", "o.tap"}, 1, "does not fit below $FFFF"},
      {{"missing.prg", "--tap", "o.tap"}, 1, "cannot open missing.prg"},
      {{"ok.prg"}, 1, "no output given"},
      {{"ok.prg", "--name", "A", "--name", "B", "--tap", "o.tap"}, 1, "2 names given for 1 program(s)"},
      {{"/dev/zero", "--tap", "o.tap"}, 1, "/dev/zero is not a regular file"},
      {{"long.prg", "--tap", "o.tap"}, 1, "long.prg is longer than a program can be (65538 bytes)"},
      {{"ok.prg", "--tap", "ok.prg"}, 1, "output file ok.prg is the input file"},
      {{"two.prg", "ok.prg", "--tap", "ok.prg"}, 1, "output file ok.prg is the input file"},
      {{"ok.prg", "--tap", "o.tap", "--dropout", "3"}, 1, "--dropout takes SECONDS:MILLISECONDS"},
      {{"ok.prg", "--tap", "o.tap", "--dropout", "3:0"}, 1,
       "--dropout MILLISECONDS takes a number from 0.001 to 600000"},
      {{"ok.prg", "--bogus"}, 1, "unknown option --bogus"},
      {{"ok.prg", "--voc"}, 1, "--voc needs a value"},
      {{"ok.prg", "--voc", "o.voc", "--rate", "7999"}, 1, "--rate takes a number from 8000 to 48000"},
      {{"ok.prg", "--voc", "o.voc", "--rate", "99999999999999999999"}, 1, "--rate takes a number"},
      {{"ok.prg", "--voc", "o.voc", "--rate", "44k"}, 1, "--rate takes a number"},
      {{"ok.prg", "--voc", "o.voc", "--shape", "sine"}, 1, "--shape is square or smooth"},
      {{"ok.prg", "--voc", "o.voc", "--level", "0"}, 1, "--level takes a number from 1 to 127"},
      {{"ok.prg", "--voc", "o.voc", "--noise", "nan"}, 1, "--noise takes a number"},
      {{"ok.prg", "--voc", "o.voc", "--lead-in", "1e999"}, 1, "--lead-in takes a number"},
      {{"ok.prg", "--voc", "o.voc", "--voc-block", "2"}, 1, "--voc-block is 1 or 9"},
      {{"ok.prg", "--voc", "o.voc", "--speed", "2.5"}, 1, "--speed takes a number from 0.5"},
      {{"ok.prg", "--tap", "nofolder/o.tap"}, 1,
       "cannot create output file nofolder/o.tap (No such file or directory)"},
  };
  for (const BadCase& c : cases) ExpectRefused(kSynth, "tapesynth", dir, c);
  // Rows name both a TAP and a VOC output, so both must be absent, even where the fault lay in an
  // option that came after the output name.
  EXPECT_FALSE(fs::exists(dir / "o.tap"));
  EXPECT_FALSE(fs::exists(dir / "o.voc"));
}
