// How the tape tools write their outputs: whole or not at all. An existing
// output is never cut or overwritten by a run that fails; the input and
// standard output are refused as outputs; a file-size limit, every failed
// write, close or rename and an interrupt leave the old file as it was and
// no temporary file behind.
#include <signal.h>

#include "tapetest.h"

using namespace tapetest;

namespace {

const Bytes kOld = "the file as it was before the run\n";

struct Case {
  const char* what;
  std::string command;   // run in a folder holding the files below
  std::string says;      // the error line, after the tool's name
  const char* kept;      // a file that must hold kOld (or the TAP, for "a.TAP") afterwards
  const char* link;      // a symbolic link that must still be one, or ""
};

// Leftovers of a run: any name that ends in ".tmp".
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(ToolOutputs, RefusedOrFailedOutputsLeaveTheOldFileWhole) {
  const std::string dec = Q(kDecode), syn = Q(kSynth);
  const Case cases[] = {
      {"the TAP as its own output", dec + " a.TAP a.TAP", "output file a.TAP is the input file",
       "a.TAP", ""},
      {"a TAP named .prg: the default output is the input", dec + " b.prg",
       "output file b.prg is the input file", "b.prg", ""},
      {"an output that is a link to the input", dec + " a.TAP link.prg",
       "output file link.prg is the input file", "a.TAP", "link.prg"},
      {"the synthesizer's program as its recording", syn + " c.prg --voc c.prg",
       "output file c.prg is the input file", "c.prg", ""},
      {"the program to standard output, standard output a file", dec + " a.TAP /dev/stdout >old",
       "output file /dev/stdout is also standard output", "", ""},
      {"the TAP to standard output, standard output a file", syn + " c.prg --tap /dev/stdout >old",
       "output file /dev/stdout is also standard output", "", ""},
      {"a folder as output", dec + " a.TAP folder", "cannot create output file folder (Is a directory)",
       "a.TAP", ""},
      {"a file-size limit: the recording", "ulimit -f 1; " + syn + " c.prg --voc old",
       "cannot write temporary file old.tmp (File too large)", "old", ""},
      {"a file-size limit: the WAV, through a link", "ulimit -f 1; " + syn + " c.prg --wav link.wav",
       "cannot write temporary file link.wav.tmp (File too large)", "old", "link.wav"},
      {"a file-size limit: the program", "ulimit -f 0; " + dec + " a.TAP old",
       "cannot write temporary file old.tmp (File too large)", "old", ""},
      {"a file-size limit: the picture", "ulimit -f 0; " + dec + " --plot old a.TAP p.prg",
       "cannot write temporary file old.tmp (File too large)", "old", ""},
  };
  TempDir setup;
  WriteFile(setup / "c.prg", RandomPrg(112, 4));
  ASSERT_EQ(Sh(setup.path(), syn + " c.prg --tap a.TAP").status, 0);
  const Bytes tap = ReadFile(setup / "a.TAP");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.command);
    TempDir dir;
    WriteFile(dir / "a.TAP", tap);
    WriteFile(dir / "b.prg", tap);
    fs::copy_file(setup / "c.prg", dir / "c.prg");
    WriteFile(dir / "old", kOld);
    fs::create_directory(dir / "folder");
    fs::create_symlink("a.TAP", dir / "link.prg");
    fs::create_symlink("old", dir / "link.wav");
    const Bytes prg = ReadFile(dir / "c.prg");
    Result r = Sh(dir.path(), c.command);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string tool = c.command.find(kDecode) != std::string::npos ? "tapdecode: " : "tapesynth: ";
    EXPECT_NE(("\n" + r.out).find("\n" + tool + c.says + "\n"), std::string::npos) << r.out;
    const std::string kept = c.kept;
    if (!kept.empty()) {
      EXPECT_EQ(ReadFile(dir / kept),
                kept == "a.TAP" || kept == "b.prg" ? tap : kept == "c.prg" ? prg : kOld);
    }
    if (*c.link) {
      EXPECT_TRUE(fs::is_symlink(dir / c.link));
    }
    // Standard output, where it was a file, holds the messages and no
    // program or image.
    const Bytes shown = ReadFile(dir / "old");
    EXPECT_EQ(shown.find("C64-TAPE-RAW"), std::string::npos);
    EXPECT_EQ(shown.find(prg.substr(2, 16)), std::string::npos);
    EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "b.prg.tmp") || fs::exists(dir / "p.prg"));
  }
}

// Failures of the tools' own calls, made by the fault library: a full
// disk, an I/O error at the close, a rename refused, permissions that
// cannot be set, and a signal while the temporary file is written. Each is
// an error line (or the signal's end) with the old file whole and no
// temporary file left.
TEST(ToolOutputs, EveryWriteFailureAndAnInterruptKeepTheOldFile) {
  if (const std::string why = FaultsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Fault {
    const char* what;
    bool decode;                    // tapdecode, or tapesynth
    std::vector<std::string> args;  // the file "old" is the output
    const char* faults;
    int signal;                     // the run ends by it, or 0 for status 1
    const char* says;               // the error line, after the tool's name
  };
  const Fault faults[] = {
      {"a full disk under the recording", false, {"c.prg", "--voc", "old"},
       "write:1:ENOSPC:old.tmp", 0, "cannot write temporary file old.tmp (No space left on device)"},
      {"an I/O error at the WAV's close", false, {"c.prg", "--wav", "old"}, "close:1:EIO:old.tmp",
       0, "cannot close temporary file old.tmp (Input/output error)"},
      {"the TAP's rename refused", false, {"c.prg", "--tap", "old"}, "rename:1:EXDEV", 0,
       "cannot replace output file old (Invalid cross-device link)"},
      {"permissions that cannot be set", false, {"c.prg", "--voc", "old"}, "fchmod:1:EPERM", 0,
       "cannot set the permissions of temporary file old.tmp (Operation not permitted)"},
      {"SIGTERM while the recording is written", false, {"c.prg", "--voc", "old"},
       "write:1:SIGTERM:old.tmp", SIGTERM, ""},
      {"a crash while the recording is written", false, {"c.prg", "--voc", "old"},
       "write:1:SIGSEGV:old.tmp", SIGSEGV, "Ended by SIGSEGV; temporary file old.tmp removed"},
      {"a full disk under the program", true, {"a.TAP", "old"}, "write:1:ENOSPC:old.tmp", 0,
       "cannot write temporary file old.tmp (No space left on device)"},
      {"an I/O error at the picture's close", true, {"--plot", "old", "a.TAP", "p.prg"},
       "close:1:EIO:old.tmp", 0, "cannot close temporary file old.tmp (Input/output error)"},
      {"SIGINT while the program is written", true, {"a.TAP", "old"}, "write:1:SIGINT:old.tmp",
       SIGINT, ""},
  };
  TempDir setup;
  WriteFile(setup / "c.prg", RandomPrg(112, 4));
  ASSERT_EQ(Sh(setup.path(), Q(kSynth) + " c.prg --tap a.TAP").status, 0);
  for (const Fault& f : faults) {
    SCOPED_TRACE(std::string(f.what) + ": " + f.faults);
    TempDir dir;
    fs::copy_file(setup / "c.prg", dir / "c.prg");
    fs::copy_file(setup / "a.TAP", dir / "a.TAP");
    WriteFile(dir / "old", kOld);
    const std::string tool = f.decode ? kDecode : kSynth;
    RunResult r = kit::Run(tool, dir.path(), f.args, {.faults = f.faults});
    EXPECT_EQ(r.signal, f.signal) << r.out << r.err;
    if (f.signal == 0) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
    }
    // One error line on the error stream, the signal handler's too; an
    // interrupt ends quietly.
    EXPECT_EQ(r.err, *f.says ? std::string(f.decode ? "tapdecode: " : "tapesynth: ") + f.says + "\n"
                             : std::string())
        << r.out;
    EXPECT_EQ(ReadFile(dir / "old"), kOld);
    EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "p.prg"));
  }
}
