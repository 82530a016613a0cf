// Runs that must fail without losing or damaging a file: inputs that are not
// recordings, name clashes, failing writes and interrupts. Each ends with the
// same invariants: the input unchanged, no temporary file left, and any TAP
// that exists consistent with its length field.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testutil.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

const Bytes kVoc = VocHeader() + Sound9(44100, Samples({200, 200, 200, 50, 50, 50, 200, 200, 50}));

// A recording of `waves` alternating single samples: that many data bytes.
Bytes LongVoc(int waves) {
  Bytes s;
  for (int i = 0; i < waves; ++i) s += Samples({0, 255});
  return VocHeader() + Sound9(44100, s);
}

}  // namespace

TEST(Faults, RefusesInputsThatAreNotRegularFiles) {
  TempDir dir;
  fs::create_directory(dir / "D.VOC");
  ASSERT_EQ(mkfifo((dir / "F.VOC").c_str(), 0600), 0);
  for (const char* name : {"D.VOC", "F.VOC"}) {
    RunResult r = RunVordaxil(dir.path(), {name}, {.fsize_limit = std::nullopt, .timeout_s = 10});
    EXPECT_FALSE(r.timed_out) << name << " blocked";
    EXPECT_EQ(r.out, ErrorLine(std::string("Input file ") + name + " is not a regular file!"));
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_FALSE(fs::exists(dir / "D.TAP"));
  EXPECT_FALSE(fs::exists(dir / "F.TAP"));
}

TEST(Faults, RefusesInputsOver2GiB) {
  TempDir dir;
  {
    WriteFile(dir / "BIG.VOC", kVoc);
    ASSERT_EQ(truncate((dir / "BIG.VOC").c_str(), 2147483648LL), 0);  // sparse: costs no disk
  }
  RunResult r = RunVordaxil(dir.path(), {"BIG.VOC"});
  EXPECT_EQ(r.out, ErrorLine("Input file BIG.VOC is larger than 2147483647 bytes!"));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir / "BIG.TAP"));
  EXPECT_FALSE(fs::exists(dir / "BIG.TMP"));
}

TEST(Faults, RefusesAnOutputThatIsTheInput) {
  TempDir dir;
  WriteFile(dir / "IN.VOC", kVoc);
  fs::create_hard_link(dir / "IN.VOC", dir / "HARD.TAP");
  fs::create_symlink("IN.VOC", dir / "SOFT.TAP");
  for (const char* out : {"IN.VOC", "./IN.VOC", "HARD.TAP", "SOFT.TAP"}) {
    RunResult r = RunVordaxil(dir.path(), {"IN.VOC", out});
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_NE(r.out.find(std::string("\n-- Error: Output file ") + out + " is the input file!\n"),
              std::string::npos)
        << r.out;
    ExpectInvariants(dir.path(), dir / "IN.VOC", kVoc);
  }
  // A default output name can be the input too: TAPE.TAP gives TAPE.TAP.
  WriteFile(dir / "TAPE.TAP", kVoc);
  RunResult r = RunVordaxil(dir.path(), {"TAPE.TAP"});
  EXPECT_EQ(r.status, 1);
  ExpectInvariants(dir.path(), dir / "TAPE.TAP", kVoc);
}

TEST(Faults, NeverTouchesAnExistingTemporaryName) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* existing;  // a file of the user's under the temporary name
  } cases[] = {
      {"a leftover", {"IN.VOC"}, "IN.TMP"},
      {"the input itself", {"IN.TMP"}, "IN.TMP"},
      {"a file beside a named output", {"IN.VOC", "sub/OUT.TAP"}, "sub/OUT.TMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "sub");
    WriteFile(dir / c.args[0], kVoc);
    if (!fs::exists(dir / c.existing)) WriteFile(dir / c.existing, "precious");
    Bytes before = ReadFile(dir / c.existing);
    RunResult r = RunVordaxil(dir.path(), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("\n-- Error: Temporary file ") + c.existing +
                         " already exists!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(dir / c.existing), before);
    ExpectInvariants(dir.path(), dir / c.args[0], kVoc, {dir / c.existing});
  }
}

TEST(Faults, RefusesAnOutputNamedLikeItsTemporaryFile) {
  TempDir dir;
  WriteFile(dir / "IN.VOC", kVoc);
  RunResult r = RunVordaxil(dir.path(), {"IN.VOC", "OUT.TMP"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n-- Error: Output file OUT.TMP is also the temporary file name!\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
  ExpectInvariants(dir.path(), dir / "IN.VOC", kVoc);
}

TEST(Faults, AFailedWriteRemovesBothFiles) {
  struct Case {
    const char* what;
    int waves;
    rlim_t limit;
    const char* message;
  } cases[] = {
      // The first 16384-byte chunk of the temporary file goes past the limit.
      {"temporary file", 20000, 10000, "Cannot write temporary file OUT.TMP (File too large)!"},
      // The temporary file fits; the output, 20 bytes longer, does not.
      {"output file", 100, 110, "Cannot write output file OUT.TAP (File too large)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Bytes voc = LongVoc(c.waves);
    WriteFile(dir / "IN.VOC", voc);
    RunResult r = RunVordaxil(dir.path(), {"IN.VOC", "OUT.TAP"}, {.fsize_limit = c.limit});
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("\n-- Error: ") + c.message + "\n"), std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir / "OUT.TAP"));
    EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
    ExpectInvariants(dir.path(), dir / "IN.VOC", voc);
  }
}

TEST(Faults, AFullDeviceIsAWriteError) {
  TempDir dir;
  WriteFile(dir / "IN.VOC", kVoc);
  fs::create_symlink("/dev/full", dir / "OUT.TAP");
  RunResult r = RunVordaxil(dir.path(), {"IN.VOC", "OUT.TAP"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n-- Error: Cannot write output file OUT.TAP (No space left on device)!\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists("/dev/full")) << "a device is never removed";
  ExpectInvariants(dir.path(), dir / "IN.VOC", kVoc);
}

TEST(Faults, AnOutputFolderWithoutWriteAccess) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempDir dir;
  WriteFile(dir / "IN.VOC", kVoc);
  fs::create_directory(dir / "ro");
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  RunResult r = RunVordaxil(dir.path(), {"IN.VOC", "ro/OUT.TAP"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n-- Error: Cannot create temporary file ro/OUT.TMP (Permission denied)!\n"),
            std::string::npos)
      << r.out;
  ExpectInvariants(dir.path(), dir / "IN.VOC", kVoc);
}

TEST(Faults, AnInterruptRemovesTheTemporaryFile) {
  // An output FIFO without a reader holds the run between creating the
  // temporary file and opening the output: a moment to interrupt it.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    WriteFile(dir / "IN.VOC", kVoc);
    ASSERT_EQ(mkfifo((dir / "OUT.TAP").c_str(), 0600), 0);
    Child c = Start(dir.path(), {"IN.VOC", "OUT.TAP"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir / "OUT.TMP") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(dir / "OUT.TMP"));
    kill(c.pid, sig);
    RunResult r = Wait(c);
    EXPECT_EQ(r.signal, sig);
    EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
    EXPECT_TRUE(fs::is_fifo(dir / "OUT.TAP")) << "a FIFO is not ours to remove";
    ExpectInvariants(dir.path(), dir / "IN.VOC", kVoc);
  }
}

TEST(Faults, AClosedStandardOutputLeavesNoPartialFiles) {
  // The progress lines reach a pipe without a reader once the files exist.
  TempDir dir;
  WriteFile(dir / "IN.VOC", kVoc);
  RunOptions opt;
  opt.broken_stdout = true;
  RunResult r = RunVordaxil(dir.path(), {"IN.VOC"}, opt);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_FALSE(fs::exists(dir / "IN.TAP"));
  ExpectInvariants(dir.path(), dir / "IN.VOC", kVoc);
}
