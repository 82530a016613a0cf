// The safe replacement on its own, as the converter and the tape tools call
// it: what it refuses before anything is made, the life of the temporary
// file, and what is left live (nothing) once a file is committed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "expect.h"
#include "kit.h"
#include "replace.h"
#include "vordaxil.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

// Every name in a folder, links and all, to see that nothing was made.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

ReplaceRequest Request(const fs::path& dir, const std::string& out, const std::string& tmp) {
  ReplaceRequest r;
  r.output = (dir / out).string();
  r.temporary = (dir / tmp).string();
  return r;
}

}  // namespace

TEST(Replace, RefusesBeforeAnythingIsMade) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    const char* output;
    const char* temporary;
    const char* message;  // "D/" standing for the folder
  } cases[] = {
      {"the output named like the temporary file", nullptr, "OUT.TMP", "OUT.TMP",
       "Output file D/OUT.TMP is also the temporary file name!"},
      {"a link to the temporary name", [](const fs::path& d) { fs::create_symlink("OUT.TMP", d / "OUT.TAP"); },
       "OUT.TAP", "OUT.TMP", "Output file D/OUT.TAP is also the temporary file!"},
      {"a chain of links to the temporary name",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         fs::create_symlink("sub/HOP", d / "OUT.TAP");
         fs::create_symlink("../OUT.TMP", d / "sub/HOP");
       },
       "OUT.TAP", "OUT.TMP", "Output file D/OUT.TAP is also the temporary file!"},
      {"a folder", [](const fs::path& d) { fs::create_directory(d / "OUT.TAP"); }, "OUT.TAP", "OUT.TMP",
       "Cannot create output file D/OUT.TAP (Is a directory)!"},
      {"a folder that is not there", nullptr, "none/OUT.TAP", "none/OUT.TMP",
       "Cannot create output file D/none/OUT.TAP (No such file or directory)!"},
      {"a loop of links", [](const fs::path& d) { fs::create_symlink("OUT.TAP", d / "OUT.TAP"); }, "OUT.TAP",
       "OUT.TMP", "Cannot create output file D/OUT.TAP (Too many levels of symbolic links)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path d = dir / "D";
    fs::create_directory(d);
    if (c.prepare) c.prepare(d);
    const std::set<std::string> before = Names(dir.path());
    SafeReplacement out;
    EXPECT_FALSE(out.Plan(Request(d, c.output, c.temporary)));
    std::string expected = c.message;
    expected.replace(expected.find("D/"), 2, d.string() + "/");
    EXPECT_EQ(out.message(), expected);
    EXPECT_EQ(Names(dir.path()), before) << "something was made";
  }
}

TEST(Replace, RefusesTheInputAndStandardOutput) {
  TempDir dir;
  WriteFile(dir / "IN", "input");
  struct stat in;
  ASSERT_EQ(stat((dir / "IN").c_str(), &in), 0);
  fs::create_symlink("IN", dir / "LINK");
  for (const char* name : {"IN", "LINK"}) {
    ReplaceRequest r = Request(dir.path(), name, "OUT.TMP");
    r.guard_input = true;
    r.input = {in.st_dev, in.st_ino};
    SafeReplacement out;
    EXPECT_FALSE(out.Plan(r)) << name;
    EXPECT_EQ(out.message(), "Output file " + r.output + " is the input file!");
  }
  EXPECT_EQ(ReadFile(dir / "IN"), "input");

  // Standard output led into a file: that file is refused as the output.
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int so = open((dir / "SO").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(so, 0);
  fflush(stdout);
  dup2(so, STDOUT_FILENO);
  SafeReplacement out;
  const bool planned = out.Plan(Request(dir.path(), "SO", "SO.TMP"));
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(so);
  EXPECT_FALSE(planned);
  EXPECT_EQ(out.message(), "Output file " + (dir / "SO").string() + " is also standard output!");
}

TEST(Replace, CommitLeavesNothingLive) {
  TempDir dir;
  WriteFile(dir / "OUT", "old");
  fs::permissions(dir / "OUT", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const ReplaceRequest r = Request(dir.path(), "OUT", "OUT.TMP");
  {
    SafeReplacement out;
    ASSERT_TRUE(out.Plan(r)) << out.message();
    ASSERT_TRUE(out.Create()) << out.message();
    EXPECT_EQ(LiveTemporaryFiles(), 1);
    EXPECT_TRUE(fs::exists(dir / "OUT.TMP"));
    ASSERT_TRUE(WriteAll(out.fd(), "new", 3));
    ASSERT_TRUE(out.Commit(3)) << out.message();
    EXPECT_EQ(LiveTemporaryFiles(), 0) << "a late signal would remove whatever takes the name";
  }
  EXPECT_EQ(ReadFile(dir / "OUT"), "new");
  EXPECT_EQ(fs::status(dir / "OUT").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Another run's file under the temporary name survives a cleanup after the commit.
  WriteFile(dir / "OUT.TMP", "another run's");
  EXPECT_EQ(RemoveLiveTemporaryFiles(), 0);
  EXPECT_EQ(ReadFile(dir / "OUT.TMP"), "another run's");
}

TEST(Replace, WriteTapLeavesNothingLive) {
  TempDir dir;
  ResetConverterState();
  Bytes samples = Samples({200, 200, 200, 50, 50, 50, 200, 200, 50});
  std::vector<char> mem(samples.begin(), samples.end());
  raw = mem.data();
  rawlen = (int32_t)mem.size();
  rate = 44100;
  fout = (dir / "out.tap").string();
  testing::internal::CaptureStdout();
  WriteTAP();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(fout), Tap("\x10\x07"));
  EXPECT_EQ(LiveTemporaryFiles(), 0);
  WriteFile(ftmp, "another run's");
  RemoveLiveTemporaryFiles();
  EXPECT_EQ(ReadFile(ftmp), "another run's");
  raw = nullptr;
  ResetConverterState();
}

TEST(Replace, AbandonRemovesOnlyItsOwnFile) {
  TempDir dir;
  const ReplaceRequest r = Request(dir.path(), "OUT", "OUT.TMP");
  {
    SafeReplacement out;
    ASSERT_TRUE(out.Plan(r) && out.Create()) << out.message();
    EXPECT_EQ(out.Abandon("Cannot write temporary file " + r.temporary, ENOSPC),
              "Cannot write temporary file " + r.temporary + " (No space left on device)!");
    EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
    EXPECT_EQ(LiveTemporaryFiles(), 0);
  }
  {
    // The user deletes the file and another run makes one of the same name.
    SafeReplacement out;
    ASSERT_TRUE(out.Plan(r) && out.Create()) << out.message();
    fs::remove(dir / "OUT.TMP");
    WriteFile(dir / "OUT.TMP", "another run's");
    EXPECT_EQ(out.Abandon("Given up"), "Given up!");
    EXPECT_EQ(ReadFile(dir / "OUT.TMP"), "another run's");
  }
  EXPECT_FALSE(fs::exists(dir / "OUT"));
}

TEST(Replace, CopyIntoAFifoHandsOverTheWholeFileOrFails) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "OUT").c_str(), 0600), 0);
  const int rd = open((dir / "OUT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const ReplaceRequest r = Request(dir.path(), "OUT", "OUT.TMP");
  char got[256];
  {
    SafeReplacement out;
    ASSERT_TRUE(out.Plan(r) && out.Create()) << out.message();
    EXPECT_TRUE(out.copies());
    ASSERT_TRUE(WriteAll(out.fd(), Bytes(100, 'x').data(), 100));
    ASSERT_TRUE(out.Commit(100)) << out.message();
    EXPECT_EQ(read(rd, got, sizeof got), 100);
  }
  {
    // The temporary file loses its end before the copy.
    SafeReplacement out;
    ASSERT_TRUE(out.Plan(r) && out.Create()) << out.message();
    ASSERT_TRUE(WriteAll(out.fd(), Bytes(100, 'y').data(), 100));
    ASSERT_EQ(ftruncate(out.fd(), 60), 0);
    EXPECT_FALSE(out.Commit(100));
    EXPECT_EQ(out.message(), "Cannot read back temporary file " + r.temporary + " (it is cut short)!");
    EXPECT_EQ(read(rd, got, sizeof got), 60) << "the part read before the end was found";
  }
  close(rd);
  EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
  EXPECT_TRUE(fs::is_fifo(dir / "OUT"));
  EXPECT_EQ(LiveTemporaryFiles(), 0);
}
