// Runs that must fail without losing or damaging a file: inputs that are not
// recordings, name clashes, failing writes and interrupts. Each ends with the
// same invariants: the input unchanged, no temporary file left, and any TAP
// that exists consistent with its length field.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "expect.h"
#include "kit.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

const Bytes kVoc = VocHeader() + Sound9(44100, Samples({200, 200, 200, 50, 50, 50, 200, 200, 50}));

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


// ---- Never a partial or emptied TAP ----------------------------------------
//
// Every way a run can end is a row below. Each ends with the same checks: the
// input byte-identical; under the output's name nothing, the old file
// byte-identical, or the whole new TAP; no temporary file but a stale one
// after SIGKILL.

namespace {

const Bytes kOldTap = Tap("an older tape");

// What a run leaves under the output's name.
enum class Left { kNothing, kOld, kNew };

// A folder with the input IN.VOC, and what a case sets up around it.
class Scene {
 public:
  explicit Scene(Bytes voc) : voc(std::move(voc)) { WriteFile(dir / "IN.VOC", this->voc); }
  ~Scene() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    if (stdout_fd >= 0) close(stdout_fd);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  fs::path operator/(const std::string& name) const { return dir / name; }

  // Mounts in a mount namespace of this test process's own, so nothing shows
  // outside it; undone when the scene goes. An empty result, or why not.
  std::string Mount(const char* source, const fs::path& target, const char* type,
                    unsigned long flags, const char* options) {
    static const std::string unavailable = [] {
      if (geteuid() != 0) return std::string("mounting needs root");
      if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
      if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + strerror(errno);
      return std::string();
    }();
    if (!unavailable.empty()) return unavailable;
    if (mount(source, target.c_str(), type, flags, options) != 0)
      return std::string("mount failed: ") + strerror(errno);
    mounts_.push_back(target);
    return "";
  }

  // The folder opened to the user nobody, for a run as that user.
  void OpenToNobody() const {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  }

  TempDir dir;
  const Bytes voc;
  std::optional<TempDir> elsewhere;  // a folder on another file system
  int stdout_fd = -1;                // the run's standard output, when not the captured pipe

 private:
  std::vector<fs::path> mounts_;
};

// A recording of `waves` alternating single samples: that many data bytes.
Bytes LongVoc(int waves) {
  Bytes s;
  for (int i = 0; i < waves; ++i) s += Samples({0, 255});
  return VocHeader() + Sound9(44100, s);
}
Bytes LongTap(int waves) { return Tap(Bytes((size_t)waves, '\x04')); }

bool OnSameMount(const fs::path& a, const fs::path& b) {
  struct statx sa, sb;
  if (statx(AT_FDCWD, a.c_str(), 0, STATX_MNT_ID, &sa) != 0 ||
      statx(AT_FDCWD, b.c_str(), 0, STATX_MNT_ID, &sb) != 0)
    return true;
  if ((sa.stx_mask & sb.stx_mask & STATX_MNT_ID) == 0)
    return sa.stx_dev_major == sb.stx_dev_major && sa.stx_dev_minor == sb.stx_dev_minor;
  return sa.stx_mnt_id == sb.stx_mnt_id;
}

void ExpectLeft(const Scene& s, const fs::path& out, Left left, const Bytes& old,
                const Bytes& fresh, const std::vector<fs::path>& stale = {}) {
  ExpectInvariants(s.dir.path(), s / "IN.VOC", s.voc, stale);
  switch (left) {
    case Left::kNothing:
      EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << out << " exists";
      break;
    case Left::kOld:
      EXPECT_EQ(ReadFile(out), old) << out << " is not the old file, whole";
      break;
    case Left::kNew:
      EXPECT_EQ(ReadFile(out), fresh) << out << " is not the whole new TAP";
      break;
  }
}

// ---- Runs that fail ----------------------------------------------------------

struct FailCase {
  const char* name;
  int waves;  // of the recording: its TAP has that many data bytes
  // Sets the folder up; returns why the case cannot run here, or "".
  std::function<std::string(Scene&)> prepare;
  std::string output;     // the second argument
  RunOptions opt;
  std::string message;    // how the error line begins, after "-- Error: "
  std::string watched;    // the name whose content is checked, relative or absolute
  Left left;
  std::function<void(Scene&)> also;  // checks of the case's own
};

std::string Nothing(Scene&) { return ""; }

std::string OldTapAt(Scene& s, const std::string& name) {
  WriteFile(s / name, kOldTap);
  return "";
}

const FailCase kFailCases[] = {
    {"a_file_size_limit_under_a_symbolic_link", 20000,
     [](Scene& s) {
       fs::create_symlink("REAL.TAP", s / "OUT.TAP");
       return OldTapAt(s, "REAL.TAP");
     },
     "OUT.TAP", {.fsize_limit = 100}, "Cannot write temporary file OUT.TMP (File too large)!\n",
     "REAL.TAP", Left::kOld,
     [](Scene& s) { EXPECT_EQ(fs::read_symlink(s / "OUT.TAP"), "REAL.TAP") << "the link stays"; }},
    {"a_file_size_limit_onto_a_hard_link", 20000,
     [](Scene& s) {
       OldTapAt(s, "OUT.TAP");
       fs::create_hard_link(s / "OUT.TAP", s / "OTHER.TAP");
       return std::string();
     },
     "OUT.TAP", {.fsize_limit = 100}, "Cannot write temporary file OUT.TMP (File too large)!\n",
     "OUT.TAP", Left::kOld,
     [](Scene& s) { EXPECT_EQ(ReadFile(s / "OTHER.TAP"), kOldTap) << "the other name"; }},
    {"a_full_disk_onto_an_existing_TAP", 100000,
     [](Scene& s) {
       fs::create_directory(s / "disk");
       std::string why = s.Mount("tmpfs", s / "disk", "tmpfs", 0, "size=64k");
       return why.empty() ? OldTapAt(s, "disk/OUT.TAP") : why;
     },
     "disk/OUT.TAP", {}, "Cannot write temporary file disk/OUT.TMP (No space left on device)!\n",
     "disk/OUT.TAP", Left::kOld, nullptr},
    {"another_users_TAP_in_a_sticky_folder", 9,
     [](Scene& s) {
       if (geteuid() != 0) return std::string("needs root, to own a file the run does not");
       s.OpenToNobody();
       fs::create_directory(s / "pub");
       fs::permissions(s / "pub", fs::perms::all | fs::perms::sticky_bit);
       OldTapAt(s, "pub/OUT.TAP");
       fs::permissions(s / "pub/OUT.TAP", fs::perms::all);  // nobody could write into it
       return std::string();
     },
     "pub/OUT.TAP", {.as_nobody = true},
     "Cannot replace output file pub/OUT.TAP (Operation not permitted; it belongs to another user "
     "in a sticky folder)!\n",
     "pub/OUT.TAP", Left::kOld, nullptr},
    {"a_mount_point", 9,
     [](Scene& s) {
       OldTapAt(s, "MOUNTED.TAP");
       WriteFile(s / "OUT.TAP", "under the mount");
       return s.Mount((s / "MOUNTED.TAP").c_str(), s / "OUT.TAP", "none", MS_BIND, nullptr);
     },
     "OUT.TAP", {}, "Cannot replace output file OUT.TAP (it is a mount point)!\n", "OUT.TAP",
     Left::kOld, nullptr},
    {"a_symbolic_link_to_another_file_system", 9,
     [](Scene& s) {
       if (!fs::is_directory("/dev/shm") || OnSameMount("/dev/shm", s.dir.path()))
         return std::string("no second file system at /dev/shm");
       s.elsewhere.emplace("/dev/shm");
       WriteFile(*s.elsewhere / "REAL.TAP", kOldTap);
       fs::create_symlink(*s.elsewhere / "REAL.TAP", s / "OUT.TAP");
       return std::string();
     },
     "OUT.TAP", {}, "Cannot replace output file OUT.TAP (its link leads to /dev/shm/", "",
     Left::kNothing,
     [](Scene& s) {
       EXPECT_EQ(ReadFile(*s.elsewhere / "REAL.TAP"), kOldTap);
       EXPECT_TRUE(fs::is_symlink(s / "OUT.TAP")) << "the link stays";
     }},
    {"a_folder_without_write_access", 9,
     [](Scene& s) {
       s.OpenToNobody();
       fs::create_directory(s / "ro");
       fs::permissions(s / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
       return std::string();
     },
     "ro/OUT.TAP", {.as_nobody = geteuid() == 0},
     "Cannot create temporary file ro/OUT.TMP (Permission denied)!\n", "ro/OUT.TAP",
     Left::kNothing, nullptr},
    {"a_TAP_without_write_permission", 9,
     [](Scene& s) {
       s.OpenToNobody();
       fs::create_directory(s / "own");
       OldTapAt(s, "own/OUT.TAP");
       fs::permissions(s / "own/OUT.TAP", fs::perms::owner_read | fs::perms::others_read);
       if (geteuid() == 0) {
         // Everything nobody's own, but for the missing write permission.
         if (chown((s / "own").c_str(), kNobody, kNobody) != 0 ||
             chown((s / "own/OUT.TAP").c_str(), kNobody, kNobody) != 0)
           return std::string("cannot give the folder to nobody");
       }
       return std::string();
     },
     "own/OUT.TAP", {.as_nobody = geteuid() == 0},
     "Cannot create output file own/OUT.TAP (Permission denied)!\n", "own/OUT.TAP", Left::kOld,
     nullptr},
    {"a_folder_under_the_output_name", 9,
     [](Scene& s) {
       fs::create_directory(s / "OUT.TAP");
       return std::string();
     },
     "OUT.TAP", {}, "Cannot create output file OUT.TAP (Is a directory)!\n", "", Left::kNothing,
     [](Scene& s) { EXPECT_TRUE(fs::is_empty(s / "OUT.TAP")); }},
    {"a_full_device_under_a_symbolic_link", 9,
     [](Scene& s) {
       fs::create_symlink("/dev/full", s / "OUT.TAP");
       return std::string();
     },
     "OUT.TAP", {}, "Cannot write output file OUT.TAP (No space left on device)!\n", "",
     Left::kNothing,
     [](Scene& s) {
       EXPECT_EQ(fs::read_symlink(s / "OUT.TAP"), "/dev/full") << "a device is never removed";
     }},
    {"standard_output_through_a_pipe", 9, Nothing, "/dev/stdout", {},
     "Output file /dev/stdout is also standard output!\n", "", Left::kNothing, nullptr},
    {"standard_output_into_a_file", 9,
     [](Scene& s) {
       s.stdout_fd = open((s / "cap.TAP").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
       return std::string(s.stdout_fd < 0 ? "cannot create cap.TAP" : "");
     },
     "/dev/stdout", {}, "Output file /dev/stdout is also standard output!\n", "", Left::kNothing,
     [](Scene& s) {
       Bytes cap = ReadFile(s / "cap.TAP");
       EXPECT_EQ(cap.compare(0, strlen(kBanner), kBanner), 0) << "the messages, and only they";
       EXPECT_EQ(cap.find("C64-TAPE-RAW"), std::string::npos);
     }},
    {"a_link_to_the_temporary_name", 9,
     [](Scene& s) {
       fs::create_symlink("OUT.TMP", s / "OUT.TAP");
       return std::string();
     },
     "OUT.TAP", {}, "Output file OUT.TAP is also the temporary file!\n", "", Left::kNothing,
     [](Scene& s) {
       EXPECT_EQ(fs::read_symlink(s / "OUT.TAP"), "OUT.TMP") << "the link stays";
       EXPECT_FALSE(fs::exists(fs::symlink_status(s / "OUT.TMP")));
     }},
    // Refused before anything is made: the folder would not even take the temporary file.
    {"a_link_to_the_temporary_name_in_a_closed_folder", 9,
     [](Scene& s) {
       s.OpenToNobody();
       fs::create_directory(s / "ro");
       fs::create_symlink("OUT.TMP", s / "ro/OUT.TAP");
       fs::permissions(s / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
       return std::string();
     },
     "ro/OUT.TAP", {.as_nobody = geteuid() == 0},
     "Output file ro/OUT.TAP is also the temporary file!\n", "", Left::kNothing,
     [](Scene& s) { EXPECT_EQ(fs::read_symlink(s / "ro/OUT.TAP"), "OUT.TMP") << "the link stays"; }},
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class Failure : public testing::TestWithParam<FailCase> {};

TEST_P(Failure, LeavesTheOutputAsItWas) {
  const FailCase& c = GetParam();
  Scene s(c.waves == 9 ? kVoc : LongVoc(c.waves));
  std::string why = c.prepare(s);
  if (!why.empty()) GTEST_SKIP() << why;
  RunOptions opt = c.opt;
  opt.stdout_fd = s.stdout_fd;
  RunResult r = RunVordaxil(s.dir.path(), {"IN.VOC", c.output}, opt);
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, 1);
  const Bytes said = s.stdout_fd >= 0 ? ReadFile(s / "cap.TAP") : r.out;
  EXPECT_NE(said.find("\n-- Error: " + c.message), std::string::npos) << said;
  if (!c.watched.empty()) {
    fs::path watched = c.watched[0] == '/' ? fs::path(c.watched) : s / c.watched;
    ExpectLeft(s, watched, c.left, kOldTap, Bytes());
  } else {
    ExpectInvariants(s.dir.path(), s / "IN.VOC", s.voc);
  }
  if (c.also) c.also(s);
}

INSTANTIATE_TEST_SUITE_P(Faults, Failure, testing::ValuesIn(kFailCases),
                         [](const testing::TestParamInfo<FailCase>& i) { return i.param.name; });

// ---- Runs that end by a signal -----------------------------------------------

// A pipe for a run's standard output, with room for exactly `room` more
// bytes: the run prints that much and then blocks on its next write.
struct TightPipe {
  int rd = -1, wr = -1;
  explicit TightPipe(size_t room) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    rd = p[0];
    wr = p[1];
    const int capacity = fcntl(wr, F_SETPIPE_SZ, 4096);  // a single page
    const Bytes fill((size_t)capacity - room, 'x');
    if (capacity < (int)room || write(wr, fill.data(), fill.size()) != (ssize_t)fill.size())
      ADD_FAILURE() << "cannot fill the pipe";
  }
  ~TightPipe() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
};

// What a run prints before "Creating .TAP file ...", learnt from a run of the
// same recording elsewhere.
size_t PrintedBeforeTheImage(const Bytes& voc) {
  Scene s(voc);
  RunResult r = RunVordaxil(s.dir.path(), {"IN.VOC", "OUT.TAP"});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out.find("Creating .TAP file ...");
}

template <class Predicate>
bool WaitFor(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

// The signals the kernel delivers in the middle of a run, and SIGPIPE, from
// standard output losing its reader. Only SIGKILL leaves the temporary file.
const int kSignals[] = {SIGKILL, SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM, SIGVTALRM,
                        SIGPROF, SIGINT,  SIGTERM, SIGHUP,   SIGPIPE};

std::string SignalName(const testing::TestParamInfo<int>& i) { return sigabbrev_np(i.param); }

class Interrupted : public testing::TestWithParam<int> {};
class InterruptedCopy : public testing::TestWithParam<int> {};

// The run is held between building the image and renaming it: its standard
// output has no room for the line it prints before the conversion.
TEST_P(Interrupted, BeforeTheRenameLeavesTheOldTap) {
  const int sig = GetParam();
  Scene s(LongVoc(1000));
  WriteFile(s / "OUT.TAP", kOldTap);
  TightPipe out(PrintedBeforeTheImage(s.voc));
  ASSERT_GE(out.wr, 0);
  Child c = Start(s.dir.path(), {"IN.VOC", "OUT.TAP"}, {.stdout_fd = out.wr});
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    const auto size = fs::file_size(s / "OUT.TMP", ec);
    return !ec && size >= 20;
  })) << "the run never built its header";
  if (sig == SIGPIPE) {
    close(out.rd);  // the blocked line now has no reader
    out.rd = -1;
  } else {
    kill(c.pid, sig);
  }
  RunResult r = Wait(c);
  EXPECT_EQ(r.signal, sig);
  if (sig != SIGKILL) {
    ExpectLeft(s, s / "OUT.TAP", Left::kOld, kOldTap, Bytes());
    return;
  }
  // After SIGKILL the stale temporary file stays, and the next run names it.
  ExpectLeft(s, s / "OUT.TAP", Left::kOld, kOldTap, Bytes(), {s / "OUT.TMP"});
  RunResult next = RunVordaxil(s.dir.path(), {"IN.VOC", "OUT.TAP"});
  EXPECT_EQ(next.status, 1);
  EXPECT_NE(next.out.find("\n-- Error: Temporary file OUT.TMP already exists (left by a run that "
                          "ended: delete it)!\n"),
            std::string::npos)
      << next.out;
  ExpectLeft(s, s / "OUT.TAP", Left::kOld, kOldTap, Bytes(), {s / "OUT.TMP"});
}

// A FIFO as output is written from the finished image; the run is held in
// that copy by a reader that reads nothing. The FIFO is never removed.
TEST_P(InterruptedCopy, IntoAFifoLeavesTheFifo) {
  const int sig = GetParam();
  Scene s(LongVoc(100000));
  ASSERT_EQ(mkfifo((s / "OUT.TAP").c_str(), 0600), 0);
  int rd = open((s / "OUT.TAP").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const int capacity = fcntl(rd, F_GETPIPE_SZ);
  Child c = Start(s.dir.path(), {"IN.VOC", "OUT.TAP"});
  EXPECT_TRUE(WaitFor([&] {
    int pending = 0;
    return ioctl(rd, FIONREAD, &pending) == 0 && pending >= capacity;
  })) << "the run never filled the FIFO";
  kill(c.pid, sig);
  RunResult r = Wait(c);
  close(rd);
  EXPECT_EQ(r.signal, sig);
  EXPECT_TRUE(fs::is_fifo(s / "OUT.TAP"));
  std::vector<fs::path> stale;
  if (sig == SIGKILL) stale.push_back(s / "OUT.TMP");
  ExpectInvariants(s.dir.path(), s / "IN.VOC", s.voc, stale);
}

INSTANTIATE_TEST_SUITE_P(Faults, Interrupted, testing::ValuesIn(kSignals), SignalName);
INSTANTIATE_TEST_SUITE_P(Faults, InterruptedCopy, testing::Values(SIGKILL, SIGQUIT, SIGUSR1),
                         SignalName);

// ---- Runs that succeed ---------------------------------------------------------

TEST(Faults, ReplacesAnExistingTapWholeAndKeepsItsMode) {
  Scene s(kVoc);
  WriteFile(s / "OUT.TAP", kOldTap);
  fs::permissions(s / "OUT.TAP", fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::others_read);
  fs::create_hard_link(s / "OUT.TAP", s / "OTHER.TAP");
  RunResult r = RunVordaxil(s.dir.path(), {"IN.VOC", "OUT.TAP"});
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectLeft(s, s / "OUT.TAP", Left::kNew, kOldTap, Tap("\x10\x07"));
  EXPECT_EQ(fs::status(s / "OUT.TAP").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(ReadFile(s / "OTHER.TAP"), kOldTap) << "another name of the old file keeps it";
}

TEST(Faults, ReplacesTheTargetOfASymbolicLink) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
    const char* target;
    bool target_exists;
  } cases[] = {
      {"a link to a TAP", {{"OUT.TAP", "sub/REAL.TAP"}}, "sub/REAL.TAP", true},
      {"a chain of links, read from their own folders",
       {{"OUT.TAP", "sub/HOP.TAP"}, {"sub/HOP.TAP", "REAL.TAP"}}, "sub/REAL.TAP", true},
      {"a link to a TAP not there yet", {{"OUT.TAP", "sub/REAL.TAP"}}, "sub/REAL.TAP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s(kVoc);
    fs::create_directory(s / "sub");
    if (c.target_exists) WriteFile(s / c.target, kOldTap);
    for (const auto& [name, to] : c.links) fs::create_symlink(to, s / name);
    RunResult r = RunVordaxil(s.dir.path(), {"IN.VOC", "OUT.TAP"});
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectLeft(s, s / c.target, Left::kNew, kOldTap, Tap("\x10\x07"));
    for (const auto& [name, to] : c.links)
      EXPECT_EQ(fs::read_symlink(s / name), to) << "the link " << name << " stays";
  }
}

TEST(Faults, WritesTheWholeTapIntoAFifo) {
  Scene s(LongVoc(30000));
  ASSERT_EQ(mkfifo((s / "OUT.TAP").c_str(), 0600), 0);
  Child c = Start(s.dir.path(), {"IN.VOC", "OUT.TAP"});
  Bytes got = ReadFile(s / "OUT.TAP");  // blocks until the run opens it, then to its close
  RunResult r = Wait(c);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(got, LongTap(30000));
  EXPECT_TRUE(fs::is_fifo(s / "OUT.TAP"));
  ExpectInvariants(s.dir.path(), s / "IN.VOC", s.voc);
}

// Runs at once into one name: a reader of that name sees the old TAP or a
// new one, whole, at every moment; each run either completes or names the
// other's temporary file and touches nothing.
TEST(Faults, ManyRunsIntoOneOutput) {
  constexpr int kRuns = 8;
  Scene s(LongVoc(200000));
  const Bytes fresh = LongTap(200000);
  WriteFile(s / "OUT.TAP", kOldTap);
  std::atomic<bool> running{true};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (running) {
      Bytes b = ReadFile(s / "OUT.TAP");
      if (b != kOldTap && b != fresh) ++torn;
      ++reads;
    }
  });
  for (int round = 0; round < 3; ++round) {
    std::vector<Child> children;
    for (int i = 0; i < kRuns; ++i) children.push_back(Start(s.dir.path(), {"IN.VOC", "OUT.TAP"}));
    int completed = 0;
    for (Child& c : children) {
      RunResult r = Wait(c);
      if (r.status == 0) {
        ++completed;
        // What the run left is whole until another run replaces it whole.
        EXPECT_EQ(ReadFile(s / "OUT.TAP"), fresh);
      } else {
        EXPECT_NE(r.out.find("\n-- Error: Temporary file OUT.TMP already exists (another run is "
                             "writing it)!\n"),
                  std::string::npos)
            << r.out;
      }
    }
    EXPECT_GE(completed, 1);
  }
  running = false;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads, some saw a partial TAP";
  ExpectLeft(s, s / "OUT.TAP", Left::kNew, kOldTap, fresh);
}

// ---- The temporary file's life -------------------------------------------------

// Reads a FIFO to its end: until every writer has closed it.
Bytes Drain(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Bytes got;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(chunk, (size_t)n);
  }
  return got;
}

// The copy into a FIFO hands over exactly what the length field promises: a
// temporary file cut short under a run held in that copy (by a reader that
// reads nothing yet) is an error, never a short TAP with status 0.
TEST(Faults, ATemporaryFileCutShortUnderAFifoIsAnError) {
  Scene s(LongVoc(100000));
  ASSERT_EQ(mkfifo((s / "OUT.TAP").c_str(), 0600), 0);
  int rd = open((s / "OUT.TAP").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const int capacity = fcntl(rd, F_GETPIPE_SZ);
  Child c = Start(s.dir.path(), {"IN.VOC", "OUT.TAP"});
  EXPECT_TRUE(WaitFor([&] {
    int pending = 0;
    return ioctl(rd, FIONREAD, &pending) == 0 && pending >= capacity;
  })) << "the run never filled the FIFO";
  EXPECT_EQ(truncate((s / "OUT.TMP").c_str(), 30000), 0) << strerror(errno);
  const Bytes got = Drain(rd);
  close(rd);
  RunResult r = Wait(c);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n-- Error: Cannot read back temporary file OUT.TMP (it is cut short)!\n"),
            std::string::npos)
      << r.out;
  EXPECT_LT(got.size(), LongTap(100000).size());
  EXPECT_TRUE(fs::is_fifo(s / "OUT.TAP"));
  ExpectInvariants(s.dir.path(), s / "IN.VOC", s.voc);
}

}  // namespace
