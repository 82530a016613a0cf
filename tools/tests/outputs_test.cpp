// How the tape tools write their outputs: whole or not at all. An existing
// output is never cut or overwritten by a run that fails; the input and
// standard output are refused as outputs; a file-size limit and an
// interrupt leave the old file as it was and no temporary file behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
      {"the TAP as its own output", dec + " a.TAP a.TAP", "Output file a.TAP is the input file",
       "a.TAP", ""},
      {"a TAP named .prg: the default output is the input", dec + " b.prg",
       "Output file b.prg is the input file", "b.prg", ""},
      {"an output that is a link to the input", dec + " a.TAP link.prg",
       "Output file link.prg is the input file", "a.TAP", "link.prg"},
      {"the synthesizer's program as its recording", syn + " c.prg --voc c.prg",
       "Output file c.prg is the input file", "c.prg", ""},
      {"the program to standard output, standard output a file", dec + " a.TAP /dev/stdout >old",
       "Output file /dev/stdout is also standard output", "", ""},
      {"the TAP to standard output, standard output a file", syn + " c.prg --tap /dev/stdout >old",
       "Output file /dev/stdout is also standard output", "", ""},
      {"a folder as output", dec + " a.TAP folder", "Cannot create output file folder (Is a directory)",
       "a.TAP", ""},
      {"a file-size limit: the recording", "ulimit -f 1; " + syn + " c.prg --voc old",
       "Cannot write temporary file old.tmp (File too large)", "old", ""},
      {"a file-size limit: the WAV, through a link", "ulimit -f 1; " + syn + " c.prg --wav link.wav",
       "Cannot write temporary file link.wav.tmp (File too large)", "old", "link.wav"},
      {"a file-size limit: the program", "ulimit -f 0; " + dec + " a.TAP old",
       "Cannot write temporary file old.tmp (File too large)", "old", ""},
      {"a file-size limit: the picture", "ulimit -f 0; " + dec + " --plot old a.TAP p.prg",
       "Cannot write temporary file old.tmp (File too large)", "old", ""},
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

// An interrupt while the synthesizer writes its recording: the run is
// stopped while its temporary file is half written, the old recording is
// seen whole, and then a SIGTERM ends the run, which removes the temporary
// file and keeps the old recording.
TEST(ToolOutputs, InterruptedWhileWritingKeepsTheOldRecording) {
  TempDir dir;
  WriteFile(dir / "c.prg", RandomPrg(16, 4));
  WriteFile(dir / "rec.voc", kOld);
  const fs::path tmp = dir / "rec.voc.tmp";
  // Ten minutes of lead-in: 26 MB to write, long enough to be caught at it.
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      execl(kSynth.c_str(), kSynth.c_str(), "c.prg", "--voc", "rec.voc", "--rate", "44100",
            "--lead-in", "600", (char*)nullptr);
      _exit(127);
    }
    int status = 0;
    bool ended = false;
    while (!ended) {
      if (fs::exists(tmp) && fs::file_size(tmp) > 0) {
        kill(pid, SIGSTOP);
        caught = true;
        break;
      }
      ended = waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!caught) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // It finished first: the new recording, whole. Put the old one back.
      EXPECT_EQ(ReadFile(dir / "rec.voc").rfind("Creative Voice File", 0), 0u);
      WriteFile(dir / "rec.voc", kOld);
      continue;
    }
    // Stopped with the temporary file partly written.
    EXPECT_TRUE(fs::exists(tmp));
    EXPECT_EQ(ReadFile(dir / "rec.voc"), kOld);
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  ASSERT_TRUE(caught) << "the run was never caught while writing";
  EXPECT_EQ(ReadFile(dir / "rec.voc"), kOld);
  EXPECT_FALSE(fs::exists(tmp));
}
