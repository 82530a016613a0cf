// The safe replacement on its own, as the converter and the tape tools call
// it: what it refuses before anything is made, the life of the temporary
// file, and what is left live (nothing) once a file is committed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // The iterator does not follow links to folders, so a link is listed by its own name and a loop
  // of links cannot trap the walk. The set sorts the paths, which lets two snapshots be compared
  // whatever order the folder gives.
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

// Puts both names in the same folder and leaves the other fields at their defaults; a test that
// needs the input guard or a signature sets it on the returned request.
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
    // Null when the bare folder is enough; the loop checks for that before calling it.
    std::function<void(const fs::path&)> prepare;
    const char* output;
    const char* temporary;
    const char* message;  // "D/" standing for the folder
  } cases[] = {
      {"the output named like the temporary file", nullptr, "OUT.TMP", "OUT.TMP",
       "Output file D/OUT.TMP is also the temporary file name!"},
      {"a link to the temporary name",
       [](const fs::path& d) { fs::create_symlink("OUT.TMP", d / "OUT.TAP"); }, "OUT.TAP",
       "OUT.TMP", "Output file D/OUT.TAP is also the temporary file!"},
      {"a chain of links to the temporary name",
       [](const fs::path& d) {
         // The folder has to exist before the second link can be made in it. A relative link is
         // read from where it lies, so OUT.TAP leads to sub/HOP and that leads back up to
         // D/OUT.TMP. Nothing exists at the end of the chain, so the match has to be found without
         // a file to compare.
         fs::create_directory(d / "sub");
         fs::create_symlink("sub/HOP", d / "OUT.TAP");
         fs::create_symlink("../OUT.TMP", d / "sub/HOP");
       },
       "OUT.TAP", "OUT.TMP", "Output file D/OUT.TAP is also the temporary file!"},
      {"a folder", [](const fs::path& d) { fs::create_directory(d / "OUT.TAP"); }, "OUT.TAP",
       "OUT.TMP", "Cannot create output file D/OUT.TAP (Is a directory)!"},
      {"a folder that is not there", nullptr, "none/OUT.TAP", "none/OUT.TMP",
       "Cannot create output file D/none/OUT.TAP (No such file or directory)!"},
      {"a loop of links", [](const fs::path& d) { fs::create_symlink("OUT.TAP", d / "OUT.TAP"); },
       "OUT.TAP", "OUT.TMP",
       "Cannot create output file D/OUT.TAP (Too many levels of symbolic links)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path d = dir / "D";
    fs::create_directory(d);
    if (c.prepare) c.prepare(d);
    // Taken after the preparation, so that the case's own links and folders count as already
    // there, and from the parent of D, so that a file made beside D would show as well.
    const std::set<std::string> before = Names(dir.path());
    SafeReplacement out;
    EXPECT_FALSE(out.Plan(Request(d, c.output, c.temporary)));
    std::string expected = c.message;
    // Only the first "D/" is replaced, and a message without one would make replace throw, so a
    // new row's message must name the folder this way.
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

  // Except the null device: a run that throws both its messages and its
  // image away (a check that the recording converts) is no conflict.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const int kept = dup(STDOUT_FILENO);
  ASSERT_GE(kept, 0);
  fflush(stdout);
  dup2(null, STDOUT_FILENO);
  SafeReplacement discard;
  ReplaceRequest r = Request(dir.path(), "", "NULL.TMP");
  r.output = "/dev/null";
  const bool discarded = discard.Plan(r);
  dup2(kept, STDOUT_FILENO);
  close(kept);
  close(null);
  EXPECT_TRUE(discarded) << discard.message();
}

TEST(Replace, CommitLeavesNothingLive) {
  TempDir dir;
  WriteFile(dir / "OUT", "old");
  fs::permissions(dir / "OUT",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const ReplaceRequest r = Request(dir.path(), "OUT", "OUT.TMP");
  {
    SafeReplacement out;
    ASSERT_TRUE(out.Plan(r)) << out.message();
    ASSERT_TRUE(out.Create()) << out.message();
    EXPECT_EQ(LiveTemporaryFiles(), 1);
    EXPECT_TRUE(fs::exists(dir / "OUT.TMP"));
    ASSERT_TRUE(WriteAll(out.fd(), "new", 3));
    // The count given to Commit is the number of bytes written through fd().
    ASSERT_TRUE(out.Commit(3)) << out.message();
    EXPECT_EQ(LiveTemporaryFiles(), 0) << "a late signal would remove whatever takes the name";
  }
  EXPECT_EQ(ReadFile(dir / "OUT"), "new");
  // The replacement must carry the mode of the file it replaces, 0640 here, and not one that the
  // temporary file was made with.
  EXPECT_EQ(fs::status(dir / "OUT").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Another run's file under the temporary name survives a cleanup after the commit.
  WriteFile(dir / "OUT.TMP", "another run's");
  // Zero means that no file was registered for removal, which is why the file now holding the name
  // is left alone.
  EXPECT_EQ(RemoveLiveTemporaryFiles(), 0);
  EXPECT_EQ(ReadFile(dir / "OUT.TMP"), "another run's");
}

TEST(Replace, WriteTapLeavesNothingLive) {
  TempDir dir;
  ResetConverterState();
  // Four half-waves of 3, 3, 2 and 1 samples, making two waves. At 44100 Hz a sample is worth
  // 123156 / 44100, about 2.79 units, and each half is rounded down on its own: 8 + 8 = 16 gives
  // the byte 0x10, and 5 + 2 = 7 gives 0x07.
  Bytes samples = Samples({200, 200, 200, 50, 50, 50, 200, 200, 50});
  std::vector<char> mem(samples.begin(), samples.end());
  // The global only borrows the vector's storage. It is cleared before the closing reset, so that
  // no pointer into mem is left when the vector goes.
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
    // With an error number the reason is added in brackets before the exclamation mark; without
    // one, as in the second block, the text gets the mark alone.
    EXPECT_EQ(out.Abandon("Cannot write temporary file " + r.temporary, ENOSPC),
              "Cannot write temporary file " + r.temporary + " (No space left on device)!");
    EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
    EXPECT_EQ(LiveTemporaryFiles(), 0);
  }
  {
    // The user deletes the file and another run makes one of the same name.
    SafeReplacement out;
    ASSERT_TRUE(out.Plan(r) && out.Create()) << out.message();
    // After this the name is the same but the file is another, so Abandon cannot go by the name
    // alone when it decides what to remove.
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
  // The reading end is opened first and without blocking: the open returns although there is no
  // writer yet, and the writer then finds a reader. The 100 bytes fit in the pipe's buffer, so one
  // thread can commit and read in turn.
  const int rd = open((dir / "OUT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const ReplaceRequest r = Request(dir.path(), "OUT", "OUT.TMP");
  char got[256];
  {
    SafeReplacement out;
    ASSERT_TRUE(out.Plan(r) && out.Create()) << out.message();
    // A FIFO cannot be replaced by renaming a file over it without ceasing to be a FIFO, so the
    // bytes are copied into it; the check after the blocks sees that it is still one.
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
    // Commit is told 100 bytes but finds 60. Those 60 have already gone into the FIFO and cannot
    // be taken back, so the failure has to be reported by the result and the message.
    ASSERT_EQ(ftruncate(out.fd(), 60), 0);
    EXPECT_FALSE(out.Commit(100));
    EXPECT_EQ(out.message(),
              "Cannot read back temporary file " + r.temporary + " (it is cut short)!");
    EXPECT_EQ(read(rd, got, sizeof got), 60) << "the part read before the end was found";
  }
  close(rd);
  EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
  EXPECT_TRUE(fs::is_fifo(dir / "OUT"));
  EXPECT_EQ(LiveTemporaryFiles(), 0);
}

namespace {

volatile int never = -1;

// Recurses until the stack runs out; `never` keeps the compiler from seeing an endless loop.
[[gnu::noinline]] int Exhaust(int depth) {
  // Being volatile, the array cannot be optimised away, so a level takes at least 512 bytes and a
  // stack of 256 KiB holds fewer than 512 levels.
  volatile char frame[512];
  frame[0] = (char)depth;
  if (depth == never) return 0;
  // Adding to the result after the call keeps this from being a tail call, which could be turned
  // into a loop that uses no more stack.
  return Exhaust(depth + 1) + frame[0];
}

}  // namespace

// A run whose stack is exhausted still removes its temporary file: the
// handler has a stack of its own. Held in a child of the test, whose stack
// is made small first.
TEST(Replace, AnExhaustedStackStillCleansUp) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports a stack overflow itself and keeps SIGSEGV";
#else
  TempDir dir;
  int said[2];
  ASSERT_EQ(pipe(said), 0);
  fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(said[1], STDOUT_FILENO);
    SafeReplacement out;
    // Exit statuses 2 and 3 tell a failed setup from a recursion that came back; either one fails
    // the parent's check that a signal ended the child.
    if (!out.Plan(Request(dir.path(), "OUT", "OUT.TMP")) || !out.Create()) _exit(2);
    // Lowered only after Create, so the temporary file is already live when the stack runs out.
    struct rlimit small = {256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_STACK, &small);
    Exhaust(0);
    _exit(3);
  }
  // While the parent holds the writing end open, the read loop below would never see the end of
  // the pipe.
  close(said[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = read(said[0], chunk, sizeof chunk)) > 0;) text.append(chunk, (size_t)n);
  close(said[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  // The handler must still let the process die of the original signal after cleaning up, so that a
  // caller sees the crash and not an ordinary exit.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
  EXPECT_EQ(text, "\n-- Error: Ended by SIGSEGV; temporary file " + (dir / "OUT.TMP").string() +
                      " removed!\n");
#endif
}

// A temporary name that exists is never touched; the message tells a file
// being written from a leftover, and says nothing of a file that is neither.
TEST(Replace, SaysWhatHoldsTheTemporaryName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;  // makes D/OUT.TMP
    const char* says;                              // after "already exists"
    bool is_input = false;                         // the run's input
  } cases[] = {
      {"a leftover, empty", [](const fs::path& d) { WriteFile(d / "OUT.TMP", ""); },
       " (left by a run that ended: delete it)!"},
      {"a leftover, begun", [](const fs::path& d) { WriteFile(d / "OUT.TMP", "SIG and the rest"); },
       " (left by a run that ended: delete it)!"},
      {"a file of someone else's", [](const fs::path& d) { WriteFile(d / "OUT.TMP", "precious"); },
       "!"},
      {"a file shorter than the signature",
       [](const fs::path& d) { WriteFile(d / "OUT.TMP", "SI"); }, "!"},
      {"the input", [](const fs::path& d) { WriteFile(d / "OUT.TMP", ""); }, "!", true},
      {"a folder", [](const fs::path& d) { fs::create_directory(d / "OUT.TMP"); }, "!"},
      {"a link", [](const fs::path& d) { fs::create_symlink("elsewhere", d / "OUT.TMP"); }, "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path d = dir / "D";
    fs::create_directory(d);
    c.prepare(d);
    ReplaceRequest r = Request(d, "OUT", "OUT.TMP");
    // A file counts as a leftover when it is empty or begins with these three bytes. "SIG and the
    // rest" does, while "precious" and the two bytes "SI" do not, so for those no advice to delete
    // is given.
    r.signature = "SIG";
    // The input is empty here and would pass for a leftover by its content; its identity has to be
    // compared first, or the message would tell the user to delete the input.
    if (c.is_input) {
      struct stat in;
      ASSERT_EQ(stat((d / "OUT.TMP").c_str(), &in), 0);
      r.guard_input = true;
      r.input = {in.st_dev, in.st_ino};
    }
    const std::set<std::string> before = Names(dir.path());
    SafeReplacement out;
    // Plan accepts a temporary name that is taken; it is Create that refuses it.
    ASSERT_TRUE(out.Plan(r)) << out.message();
    EXPECT_FALSE(out.Create());
    EXPECT_EQ(out.message(), "Temporary file " + r.temporary + " already exists" + c.says);
    EXPECT_EQ(Names(dir.path()), before);
    EXPECT_EQ(LiveTemporaryFiles(), 0);
  }

  // A live one, held by another replacement of the same output.
  TempDir dir;
  const ReplaceRequest r = Request(dir.path(), "OUT", "OUT.TMP");
  SafeReplacement first, second;
  ASSERT_TRUE(first.Plan(r) && first.Create()) << first.message();
  // With the signature written, the file looks just like a leftover, so only the first
  // replacement's hold on it can lead to the other message.
  ASSERT_TRUE(WriteAll(first.fd(), "SIG", 3));
  ASSERT_TRUE(second.Plan(r));
  EXPECT_FALSE(second.Create());
  EXPECT_EQ(second.message(),
            "Temporary file " + r.temporary + " already exists (another run is writing it)!");
  // The refused attempt must not have disturbed the file, or this commit would fail.
  EXPECT_TRUE(first.Commit(3)) << first.message();
  EXPECT_EQ(ReadFile(dir / "OUT"), "SIG");
}

// Without /proc the unnamed file cannot be linked: the name is made first and
// locked at once, and everything else holds as before. Held in a child of the
// test with a mount namespace of its own, where /proc is covered.
TEST(Replace, WorksWhereUnnamedFilesCannotBeLinked) {
  if (geteuid() != 0) GTEST_SKIP() << "covering /proc needs root";
  TempDir dir;
  fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: the child gets its own mount namespace, then its mounts are made private
    // so that nothing spreads back, and only then is /proc covered. Status 77 means that one of
    // these was not permitted, and the parent skips the test.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0)
      _exit(77);
    const ReplaceRequest r = Request(dir.path(), "OUT", "OUT.TMP");
    SafeReplacement first, second;
    // A failed assertion in the child would not reach the parent's test result, so each step has
    // an exit status of its own, from 10 to 14.
    if (!first.Plan(r) || !first.Create()) _exit(10);
    if (!WriteAll(first.fd(), "new", 3)) _exit(11);
    if (!second.Plan(r) || second.Create()) _exit(12);
    const std::string live = " already exists (another run is writing it)!";
    if (second.message() != "Temporary file " + r.temporary + live) _exit(13);
    if (!first.Commit(3) || LiveTemporaryFiles() != 0) _exit(14);
    // _exit runs no destructors, so the child's copy of dir does not clean up the folder that the
    // parent has yet to look into.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see the test's exits)";
  EXPECT_EQ(ReadFile(dir / "OUT"), "new");
  EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
}

// ---- The commit as one step --------------------------------------------------

namespace {

// What happens to the folder between the write and the commit's rename: the
// stand-in for the rename does it first, then renames as the file system
// would, or, playing one that takes no flags, refuses them.
struct Meddling {
  std::function<void()> before;  // at the commit's first rename
  bool flags_refused = false;
  int fail_call = 0;  // the rename, counted from 1, that fails with EIO
  int renames = 0;
};
Meddling* meddling = nullptr;

int MeddlingRename(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
  if (meddling->renames++ == 0 && meddling->before) meddling->before();
  if (meddling->renames == meddling->fail_call) {
    errno = EIO;
    return -1;
  }
  if (flags != 0 && meddling->flags_refused) {
    errno = EINVAL;
    return -1;
  }
  return renameat2(fromdir, from, todir, to, flags);
}

// Whether another process could lock the file `name` now.
bool Locked(const fs::path& name) {
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

}  // namespace

// The commit exchanges the names, checks what stands under the output's name
// and in which folder, and undoes the exchange when it is wrong: the old
// output is whole on every path, and success means this run's image is the
// output. Each row with an old output and without one, on a file system
// that takes the rename's flags and on one that does not.
TEST(Replace, CommitChecksWhatItRenamedAndUndoesAWrongResult) {
  enum class Meddle { kNothing, kAnotherRunsFile, kFolderMoved };
  struct Case {
    const char* what;
    Meddle meddle;
    bool committed;
    const char* message;  // "{O}" and "{T}" standing for the names
  } cases[] = {
      {"nothing in between", Meddle::kNothing, true, ""},
      {"the temporary file deleted and another run's made under its name",
       Meddle::kAnotherRunsFile, false,
       "Cannot replace output file {O} (temporary file {T} was removed or replaced during the "
       "run)!"},
      {"the folder moved", Meddle::kFolderMoved, false,
       "Cannot replace output file {O} (its folder was moved during the run)!"},
  };
  for (const Case& c : cases) {
    for (bool flags_refused : {false, true}) {
      for (bool old_output : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + (flags_refused ? ", no rename flags" : "") +
                     (old_output ? ", replacing an old output" : ", a new output"));
        TempDir dir;
        const fs::path d = dir / "D", moved = dir / "MOVED";
        fs::create_directory(d);
        if (old_output) WriteFile(d / "OUT", "old");
        const ReplaceRequest r = Request(d, "OUT", "OUT.TMP");
        int other = -1;  // the other run's descriptor, holding its lock
        bool was_locked = false;
        Meddling m;
        m.flags_refused = flags_refused;
        m.before = [&] {
          was_locked = Locked(d / "OUT.TMP");
          if (c.meddle == Meddle::kAnotherRunsFile) {
            fs::remove(d / "OUT.TMP");
            other = open((d / "OUT.TMP").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(other, 0);
            ASSERT_EQ(flock(other, LOCK_EX), 0);
            ASSERT_TRUE(WriteAll(other, "SIG, unfinished", 15));
          } else if (c.meddle == Meddle::kFolderMoved) {
            fs::rename(d, moved);
          }
        };
        meddling = &m;
        renamecall = MeddlingRename;
        bool committed;
        std::string message;
        {
          SafeReplacement out;
          ASSERT_TRUE(out.Plan(r) && out.Create()) << out.message();
          ASSERT_TRUE(WriteAll(out.fd(), "new", 3));
          committed = out.Commit(3);
          message = out.message();
        }
        renamecall = renameat2;
        meddling = nullptr;
        EXPECT_TRUE(was_locked) << "the lock was let go before the rename";
        const bool should = c.committed;
        EXPECT_EQ(committed, should);
        std::string expected = should ? "" : c.message;
        for (auto [token, name] : {std::pair{"{O}", r.output}, std::pair{"{T}", r.temporary}})
          if (size_t at = expected.find(token); at != std::string::npos)
            expected.replace(at, 3, name);
        EXPECT_EQ(message, expected);
        EXPECT_EQ(LiveTemporaryFiles(), 0);
        const fs::path now = c.meddle == Meddle::kFolderMoved ? moved : d;
        if (should)
          EXPECT_EQ(ReadFile(now / "OUT"), "new");
        else if (old_output)
          EXPECT_EQ(ReadFile(now / "OUT"), "old") << "the old output is not whole";
        else
          EXPECT_FALSE(fs::exists(now / "OUT"));
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(now)) left.insert(e.path().filename());
        std::set<std::string> expected_left;
        if (should || old_output) expected_left.insert("OUT");
        if (c.meddle == Meddle::kAnotherRunsFile) {
          expected_left.insert("OUT.TMP");
          EXPECT_EQ(ReadFile(now / "OUT.TMP"), "SIG, unfinished") << "the other run's file";
        }
        EXPECT_EQ(left, expected_left);
        if (other >= 0) close(other);
      }
    }
  }
}

// An exchange found wrong that cannot be undone leaves both files and says
// where the old output went.
TEST(Replace, AnUndoThatFailsSaysWhereTheOldOutputIs) {
  TempDir dir;
  const fs::path d = dir / "D", moved = dir / "MOVED";
  fs::create_directory(d);
  WriteFile(d / "OUT", "old");
  Meddling m;
  m.before = [&] { fs::rename(d, moved); };
  m.fail_call = 2;  // the exchange back
  meddling = &m;
  renamecall = MeddlingRename;
  SafeReplacement out;
  ASSERT_TRUE(out.Plan(Request(d, "OUT", "OUT.TMP")) && out.Create()) << out.message();
  ASSERT_TRUE(WriteAll(out.fd(), "new", 3));
  EXPECT_FALSE(out.Commit(3));
  renamecall = renameat2;
  meddling = nullptr;
  EXPECT_EQ(out.message(), "Cannot replace output file " + (d / "OUT").string() +
                               " (its folder was moved during the run; the old file is now " +
                               (moved / "OUT.TMP").string() +
                               ", as it could not be renamed back (Input/output error))!");
  EXPECT_EQ(ReadFile(moved / "OUT.TMP"), "old");
  EXPECT_EQ(ReadFile(moved / "OUT"), "new");
  EXPECT_EQ(LiveTemporaryFiles(), 0);
}

// ---- The converter held at its commit ----------------------------------------

namespace {

const Bytes kVoc = VocHeader() + Sound9(44100, Samples({200, 200, 200, 50, 50, 50, 200, 200, 50}));
const Bytes kTap = Tap("\x10\x07");
const Bytes kOldTap = Tap("an older tape");

// Starts the converter with `faults` (a SIGSTOP among them) and waits until
// the fault library has stopped it; false when it ended instead.
bool StartHeld(const fs::path& cwd, const std::vector<std::string>& args, const std::string& faults,
               Child* c) {
  *c = Start(cwd, args, {.faults = faults});
  int status = 0;
  return waitpid(c->pid, &status, WUNTRACED) == c->pid && WIFSTOPPED(status);
}

RunResult Release(Child c) {
  kill(c.pid, SIGCONT);
  return Wait(c);
}

// The error line of a run's output, from its blank line on, or "".
std::string ErrorPart(const std::string& out) {
  const size_t at = out.find("\n-- Error: ");
  return at == std::string::npos ? "" : out.substr(at);
}

}  // namespace

// Held at the rename, the run finds the temporary name taken by a second
// run's file, unfinished: the user deleted the first run's file and started
// the second. The first run must not hand that file over as its image.
TEST(Replace, ARunHeldAtTheRenameLeavesASecondRunsFileAlone) {
  if (const std::string why = FaultsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  WriteFile(dir / "IN.VOC", kVoc);
  WriteFile(dir / "OUT.TAP", kOldTap);
  Child first, second;
  ASSERT_TRUE(StartHeld(dir.path(), {"IN.VOC", "OUT.TAP"}, "rename:1:SIGSTOP:OUT.TMP", &first));
  fs::remove(dir / "OUT.TMP");
  EXPECT_TRUE(StartHeld(dir.path(), {"IN.VOC", "OUT.TAP"}, "write:1:SIGSTOP:OUT.TMP", &second));
  EXPECT_TRUE(fs::exists(dir / "OUT.TMP")) << "the second run made no file";

  const RunResult a = Release(first);
  EXPECT_EQ(a.status, 1) << a.out;
  EXPECT_EQ(ErrorPart(a.out),
            "\n-- Error: Cannot replace output file OUT.TAP (temporary file OUT.TMP was removed "
            "or replaced during the run)!\n");
  EXPECT_EQ(ReadFile(dir / "OUT.TAP"), kOldTap) << "the old TAP is not whole";
  EXPECT_TRUE(fs::exists(dir / "OUT.TMP")) << "the second run's file is gone";

  const RunResult b = Release(second);
  EXPECT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(ReadFile(dir / "OUT.TAP"), kTap);
  EXPECT_FALSE(fs::exists(dir / "OUT.TMP"));
}

// Held at the rename, the run's folder is moved: the image must not land in
// the moved folder as if the run had succeeded.
TEST(Replace, ARunHeldAtTheRenameNoticesItsFolderMoved) {
  if (const std::string why = FaultsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  WriteFile(dir / "IN.VOC", kVoc);
  fs::create_directory(dir / "sub");
  WriteFile(dir / "sub/OUT.TAP", kOldTap);
  Child run;
  ASSERT_TRUE(StartHeld(dir.path(), {"IN.VOC", "sub/OUT.TAP"}, "rename:1:SIGSTOP:OUT.TMP", &run));
  fs::rename(dir / "sub", dir / "moved");
  const RunResult r = Release(run);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(ErrorPart(r.out),
            "\n-- Error: Cannot replace output file sub/OUT.TAP (its folder was moved during the "
            "run)!\n");
  EXPECT_EQ(ReadFile(dir / "moved/OUT.TAP"), kOldTap);
  EXPECT_EQ(Names(dir / "moved"), std::set<std::string>{(dir / "moved/OUT.TAP").string()});
}

// ---- Names that cannot reach the terminal ------------------------------------

// Every name the converter prints goes through the same quoting, in its own
// lines and in the replacement's: here the input's name (a folder as input)
// and the temporary file's (a leftover under it).
TEST(Replace, TheConverterPrintsNamesFitForTheTerminal) {
  struct Case {
    const char* what;
    std::string stem;
    std::string voc;  // stem + ".voc", as printed
    std::string tmp;  // stem + ".TMP", as printed
  } cases[] = {
      {"an escape sequence", "tape\x1B[2J", "'tape'$'\\033''[2J.voc'", "'tape'$'\\033''[2J.TMP'"},
      {"a line end", "two\nlines", "'two'$'\\012''lines.voc'", "'two'$'\\012''lines.TMP'"},
      {"a byte that is not UTF-8", "caf\xE9", "'caf'$'\\351''.voc'", "'caf'$'\\351''.TMP'"},
      {"a C1 control", "x\xC2\x9B", "'x'$'\\302'$'\\233''.voc'", "'x'$'\\302'$'\\233''.TMP'"},
      {"plain UTF-8, as it is", "caf\xC3\xA9", "caf\xC3\xA9.voc", "caf\xC3\xA9.TMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / (c.stem + ".voc"));
    RunResult r = RunVordaxil(dir.path(), {c.stem + ".voc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ErrorLine("Input file " + c.voc + " is not a regular file!"));

    fs::remove(dir / (c.stem + ".voc"));
    WriteFile(dir / (c.stem + ".voc"), kVoc);
    WriteFile(dir / (c.stem + ".TMP"), "");
    r = RunVordaxil(dir.path(), {c.stem + ".voc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n-- Error: Temporary file " + c.tmp +
                         " already exists (left by a run that ended: delete it)!\n"),
              std::string::npos)
        << r.out;
  }
}

// A worker thread of the run takes no signal that ends the run (the thread
// that made the temporary file, which has the handler's stack, takes them),
// but keeps the faults that only it can raise; the caller's mask is as it was.
TEST(Replace, WorkerThreadsLeaveTheCleanupSignalsToTheirMaker) {
  sigset_t before, after, seen;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  pthread_t t;
  ASSERT_EQ(CreateWorkerThread(
                &t, nullptr,
                [](void* mask) -> void* {
                  pthread_sigmask(SIG_BLOCK, nullptr, static_cast<sigset_t*>(mask));
                  return nullptr;
                },
                &seen),
            0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGALRM, SIGRTMIN})
    EXPECT_TRUE(sigismember(&seen, sig)) << sigabbrev_np(sig) << " reaches the worker";
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    EXPECT_FALSE(sigismember(&seen, sig)) << sigabbrev_np(sig) << " is blocked in the worker";
  for (int sig = 1; sig < NSIG; ++sig)
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
}
