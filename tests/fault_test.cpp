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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  Bytes voc;  // the input, as the run must leave it
  std::optional<TempDir> elsewhere;  // a folder on another file system
  int stdout_fd = -1;                // the run's standard output, when not the captured pipe

 private:
  std::vector<fs::path> mounts_;
};

// A recording of `waves` alternating single samples: that many data bytes.
Bytes LongVoc(int waves) {
  Bytes s((size_t)waves * 2, '\0');
  for (size_t i = 1; i < s.size(); i += 2) s[i] = '\xFF';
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

std::string Nothing(Scene&) { return ""; }

// A row names the fields it sets; the others keep these defaults.
struct FailCase {
  const char* name;
  int waves = 9;  // of the recording: its TAP has that many data bytes
  // Sets the folder up; returns why the case cannot run here, or "".
  std::function<std::string(Scene&)> prepare = Nothing;
  std::string output = "";  // the second argument
  RunOptions opt = {};
  std::string message;      // how the error line begins, after "-- Error: "
  std::string watched = ""; // the name whose content is checked, relative or absolute
  Left left = Left::kNothing;
  std::function<void(Scene&)> also = nullptr;  // checks of the case's own
  // Done while the run is held: a fault of opt.faults stops it (SIGSTOP).
  std::function<void(Scene&)> held = nullptr;
  std::vector<std::string> args = {};   // instead of IN.VOC and the output
  std::vector<std::string> stale = {};  // .TMP files that may stay: the user's, or left and named
  int signal = 0;                       // the signal the run dies of, or 0 for status 1
};

std::string OldTapAt(Scene& s, const std::string& name) {
  WriteFile(s / name, kOldTap);
  return "";
}

// The rows that make calls fail, or hold the run at one, need the fault
// library; most of them replace an older TAP.
std::string Faulty(Scene& s) {
  const std::string why = FaultsUnavailable();
  return why.empty() ? OldTapAt(s, "OUT.TAP") : why;
}

// Allocation faults, where no other allocator stands in front of malloc:
// memcheck replaces it in every run it follows.
std::string FaultyMemory(Scene& s) {
  const char* preload = getenv("LD_PRELOAD");
  if (preload != nullptr && strstr(preload, "vgpreload") != nullptr)
    return "under valgrind, which replaces malloc in the run";
  return Faulty(s);
}

// A device as the output: the finished image is copied into it from the
// temporary file, which is then deleted.
std::string FaultyDevice(Scene& s) {
  const std::string why = FaultsUnavailable();
  if (why.empty()) fs::create_symlink("/dev/zero", s / "OUT.TAP");
  return why;
}

void DeviceStays(Scene& s) {
  EXPECT_EQ(fs::read_symlink(s / "OUT.TAP"), "/dev/zero") << "a device is never removed";
}

// The input as another version of it, written over the old one in place:
// the first half of it, or the same length of other samples.
void CutInput(Scene& s) {
  s.voc.resize(s.voc.size() / 2);
  fs::resize_file(s / "IN.VOC", s.voc.size());
}
void RewriteInput(Scene& s) {
  Bytes other = s.voc;
  for (size_t i = other.size() / 2; i < other.size(); ++i) other[i] = '\x80';
  const int fd = open((s / "IN.VOC").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, other.data(), other.size(), 0), (ssize_t)other.size());
  close(fd);
  s.voc = other;
}
// The same, with its access and modification times put back afterwards, as
// cp -p or rsync -t --inplace leave a file: only its change time tells. Where
// the clock moves in steps the rewrite may share the change time the run
// saw; the times are set again until the change time has moved on.
void RewriteInputKeepingItsTimes(Scene& s) {
  const fs::path in = s / "IN.VOC";
  struct stat seen, now;
  ASSERT_EQ(stat(in.c_str(), &seen), 0);
  RewriteInput(s);
  const struct timespec times[2] = {seen.st_atim, seen.st_mtim};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    ASSERT_EQ(utimensat(AT_FDCWD, in.c_str(), times, 0), 0);
    ASSERT_EQ(stat(in.c_str(), &now), 0);
  } while (now.st_ctim.tv_sec == seen.st_ctim.tv_sec && now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(now.st_size, seen.st_size);
  EXPECT_EQ(now.st_mtim.tv_sec, seen.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, seen.st_mtim.tv_nsec);
  EXPECT_NE(now.st_ctim.tv_nsec + now.st_ctim.tv_sec * 1000000000LL,
            seen.st_ctim.tv_nsec + seen.st_ctim.tv_sec * 1000000000LL)
      << "the change time never moved";
}

// An input of two sound blocks (a type 9 and a continuation), whose block
// headers and samples are read by calls of their own. The fast path reads
// the input, counted as the fault library counts: 1 the signature, 2 the
// rest of the header, 3-6 the first block's header and fields, 7-8 the
// second block's header, 9-10 the terminator; then the stream's preads from
// 11 on, as many as the reader it chooses makes (choosing may read a chunk
// twice, and a failure there is left to the read that follows).
std::string TwoBlocks(Scene& s) {
  s.voc = VocHeader() + Sound9(44100, Samples({200, 200, 200, 50, 50, 50, 200, 200, 50})) +
          Sound2(Samples({200, 200, 200, 50, 50, 50, 200, 200, 50})) + Terminator();
  WriteFile(s / "IN.VOC", s.voc);
  return Faulty(s);
}

// Where the clock moves in steps, a write right after the input was made may
// leave its times as they were: the input is made to look an hour older.
std::string OldInput(Scene& s) {
  const std::string why = FaultsUnavailable();
  if (!why.empty()) return why;
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, (s / "IN.VOC").c_str(), times, 0) != 0) return std::string("utimensat failed");
  return OldTapAt(s, "OUT.TAP");
}

const FailCase kFailCases[] = {
    // ---- Refused before any file is made
    {.name = "an_input_that_is_a_folder",
     .prepare = [](Scene& s) {
       fs::create_directory(s / "D.VOC");
       return std::string();
     },
     .message = "Input file D.VOC is not a regular file!\n",
     .watched = "D.TAP",
     .args = {"D.VOC"}},
    {.name = "an_input_that_is_a_FIFO",
     .prepare = [](Scene& s) {
       return std::string(mkfifo((s / "F.VOC").c_str(), 0600) == 0 ? "" : "mkfifo failed");
     },
     .opt = {.timeout_s = 10},
     .message = "Input file F.VOC is not a regular file!\n",
     .watched = "F.TAP",
     .args = {"F.VOC"}},
    // Refused by its status alone, never opened: opening a tape drive or
    // another device may act on it (an open made to fail would say so).
    {.name = "a_FIFO_input_that_is_never_opened",
     .prepare = [](Scene& s) {
       if (std::string why = FaultsUnavailable(); !why.empty()) return why;
       return std::string(mkfifo((s / "G.VOC").c_str(), 0600) == 0 ? "" : "mkfifo failed");
     },
     .opt = {.timeout_s = 10, .faults = "open:1+:EACCES:G.VOC"},
     .message = "Input file G.VOC is not a regular file!\n",
     .watched = "G.TAP",
     .args = {"G.VOC"}},
    {.name = "an_output_that_is_the_input",
     .output = "IN.VOC",
     .message = "Output file IN.VOC is the input file!\n"},
    {.name = "an_output_that_is_the_input_by_another_path",
     .output = "./IN.VOC",
     .message = "Output file ./IN.VOC is the input file!\n"},
    {.name = "an_output_that_is_a_hard_link_to_the_input",
     .prepare = [](Scene& s) {
       fs::create_hard_link(s / "IN.VOC", s / "HARD.TAP");
       return std::string();
     },
     .output = "HARD.TAP",
     .message = "Output file HARD.TAP is the input file!\n"},
    {.name = "an_output_that_is_a_symbolic_link_to_the_input",
     .prepare = [](Scene& s) {
       fs::create_symlink("IN.VOC", s / "SOFT.TAP");
       return std::string();
     },
     .output = "SOFT.TAP",
     .message = "Output file SOFT.TAP is the input file!\n",
     .also = [](Scene& s) { EXPECT_EQ(fs::read_symlink(s / "SOFT.TAP"), "IN.VOC"); }},
    {.name = "a_default_output_name_that_is_the_input",
     .prepare = [](Scene& s) {
       WriteFile(s / "TAPE.TAP", s.voc);  // TAPE.TAP gives TAPE.TAP
       return std::string();
     },
     .message = "Output file TAPE.TAP is the input file!\n",
     .also = [](Scene& s) { EXPECT_EQ(ReadFile(s / "TAPE.TAP"), s.voc); },
     .args = {"TAPE.TAP"}},
    {.name = "a_leftover_under_the_temporary_name",
     .prepare = [](Scene& s) {
       WriteFile(s / "IN.TMP", "precious");
       return std::string();
     },
     .message = "Temporary file IN.TMP already exists!\n",
     .watched = "IN.TAP",
     .also = [](Scene& s) { EXPECT_EQ(ReadFile(s / "IN.TMP"), "precious"); },
     .args = {"IN.VOC"},
     .stale = {"IN.TMP"}},
    {.name = "an_input_under_the_temporary_name",
     .prepare = [](Scene& s) {
       WriteFile(s / "IN.TMP", s.voc);
       return std::string();
     },
     .message = "Temporary file IN.TMP already exists!\n",
     .watched = "IN.TAP",
     .also = [](Scene& s) { EXPECT_EQ(ReadFile(s / "IN.TMP"), s.voc); },
     .args = {"IN.TMP"},
     .stale = {"IN.TMP"}},
    {.name = "a_file_under_the_temporary_name_beside_a_named_output",
     .prepare = [](Scene& s) {
       fs::create_directory(s / "sub");
       WriteFile(s / "sub/OUT.TMP", "precious");
       return std::string();
     },
     .output = "sub/OUT.TAP",
     .message = "Temporary file sub/OUT.TMP already exists!\n",
     .watched = "sub/OUT.TAP",
     .also = [](Scene& s) { EXPECT_EQ(ReadFile(s / "sub/OUT.TMP"), "precious"); },
     .stale = {"sub/OUT.TMP"}},
    {.name = "an_output_named_like_its_temporary_file",
     .output = "OUT.TMP",
     .message = "Output file OUT.TMP is also the temporary file name!\n",
     .watched = "OUT.TMP"},
    // ---- Failures on the way
    {.name = "a_file_size_limit_under_a_symbolic_link",
     .waves = 20000,
     .prepare = [](Scene& s) {
       fs::create_symlink("REAL.TAP", s / "OUT.TAP");
       return OldTapAt(s, "REAL.TAP");
     },
     .output = "OUT.TAP",
     .opt = {.fsize_limit = 100},
     .message = "Cannot write temporary file OUT.TMP (File too large)!\n",
     .watched = "REAL.TAP",
     .left = Left::kOld,
     .also = [](Scene& s) { EXPECT_EQ(fs::read_symlink(s / "OUT.TAP"), "REAL.TAP") << "the link stays"; }},
    {.name = "a_file_size_limit_onto_a_hard_link",
     .waves = 20000,
     .prepare = [](Scene& s) {
       OldTapAt(s, "OUT.TAP");
       fs::create_hard_link(s / "OUT.TAP", s / "OTHER.TAP");
       return std::string();
     },
     .output = "OUT.TAP",
     .opt = {.fsize_limit = 100},
     .message = "Cannot write temporary file OUT.TMP (File too large)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld,
     .also = [](Scene& s) { EXPECT_EQ(ReadFile(s / "OTHER.TAP"), kOldTap) << "the other name"; }},
    {.name = "a_full_disk_onto_an_existing_TAP",
     .waves = 100000,
     .prepare = [](Scene& s) {
       fs::create_directory(s / "disk");
       std::string why = s.Mount("tmpfs", s / "disk", "tmpfs", 0, "size=64k");
       return why.empty() ? OldTapAt(s, "disk/OUT.TAP") : why;
     },
     .output = "disk/OUT.TAP",
     .message = "Cannot write temporary file disk/OUT.TMP (No space left on device)!\n",
     .watched = "disk/OUT.TAP",
     .left = Left::kOld},
    {.name = "another_users_TAP_in_a_sticky_folder",
     .prepare = [](Scene& s) {
       if (geteuid() != 0) return std::string("needs root, to own a file the run does not");
       s.OpenToNobody();
       fs::create_directory(s / "pub");
       fs::permissions(s / "pub", fs::perms::all | fs::perms::sticky_bit);
       OldTapAt(s, "pub/OUT.TAP");
       fs::permissions(s / "pub/OUT.TAP", fs::perms::all);  // nobody could write into it
       return std::string();
     },
     .output = "pub/OUT.TAP",
     .opt = {.as_nobody = true},
     .message = "Cannot replace output file pub/OUT.TAP (Operation not permitted; it belongs to another user "
                 "in a sticky folder)!\n",
     .watched = "pub/OUT.TAP",
     .left = Left::kOld},
    {.name = "a_mount_point",
     .prepare = [](Scene& s) {
       OldTapAt(s, "MOUNTED.TAP");
       WriteFile(s / "OUT.TAP", "under the mount");
       return s.Mount((s / "MOUNTED.TAP").c_str(), s / "OUT.TAP", "none", MS_BIND, nullptr);
     },
     .output = "OUT.TAP",
     .message = "Cannot replace output file OUT.TAP (it is a mount point)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld},
    {.name = "a_symbolic_link_to_another_file_system",
     .prepare = [](Scene& s) {
       if (!fs::is_directory("/dev/shm") || OnSameMount("/dev/shm", s.dir.path()))
         return std::string("no second file system at /dev/shm");
       s.elsewhere.emplace("/dev/shm");
       WriteFile(*s.elsewhere / "REAL.TAP", kOldTap);
       fs::create_symlink(*s.elsewhere / "REAL.TAP", s / "OUT.TAP");
       return std::string();
     },
     .output = "OUT.TAP",
     .message = "Cannot replace output file OUT.TAP (its link leads to /dev/shm/",
     .also = [](Scene& s) {
       EXPECT_EQ(ReadFile(*s.elsewhere / "REAL.TAP"), kOldTap);
       EXPECT_TRUE(fs::is_symlink(s / "OUT.TAP")) << "the link stays";
     }},
    {.name = "a_folder_without_write_access",
     .prepare = [](Scene& s) {
       s.OpenToNobody();
       fs::create_directory(s / "ro");
       fs::permissions(s / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
       return std::string();
     },
     .output = "ro/OUT.TAP",
     .opt = {.as_nobody = geteuid() == 0},
     .message = "Cannot create temporary file ro/OUT.TMP (Permission denied)!\n",
     .watched = "ro/OUT.TAP"},
    {.name = "a_TAP_without_write_permission",
     .prepare = [](Scene& s) {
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
     .output = "own/OUT.TAP",
     .opt = {.as_nobody = geteuid() == 0},
     .message = "Cannot create output file own/OUT.TAP (Permission denied)!\n",
     .watched = "own/OUT.TAP",
     .left = Left::kOld},
    {.name = "a_folder_under_the_output_name",
     .prepare = [](Scene& s) {
       fs::create_directory(s / "OUT.TAP");
       return std::string();
     },
     .output = "OUT.TAP",
     .message = "Cannot create output file OUT.TAP (Is a directory)!\n",
     .also = [](Scene& s) { EXPECT_TRUE(fs::is_empty(s / "OUT.TAP")); }},
    {.name = "a_full_device_under_a_symbolic_link",
     .prepare = [](Scene& s) {
       fs::create_symlink("/dev/full", s / "OUT.TAP");
       return std::string();
     },
     .output = "OUT.TAP",
     .message = "Cannot write output file OUT.TAP (No space left on device)!\n",
     .also = [](Scene& s) {
       EXPECT_EQ(fs::read_symlink(s / "OUT.TAP"), "/dev/full") << "a device is never removed";
     }},
    {.name = "a_permission_that_cannot_be_set",
     .prepare = Faulty,
     .output = "OUT.TAP",
     .opt = {.faults = "fchmod:1:EPERM"},
     .message = "Cannot set the permissions of temporary file OUT.TMP (Operation not permitted)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld},
    {.name = "a_temporary_file_that_cannot_be_closed",
     .prepare = Faulty,
     .output = "OUT.TAP",
     .opt = {.faults = "close:1:EIO:OUT.TMP"},
     .message = "Cannot close temporary file OUT.TMP (Input/output error)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld},
    {.name = "a_temporary_file_that_cannot_be_read_back",
     .prepare = FaultyDevice,
     .output = "OUT.TAP",
     .opt = {.faults = "read:1:EIO:OUT.TMP"},
     .message = "Cannot read back temporary file OUT.TMP (Input/output error)!\n",
     .also = DeviceStays},
    {.name = "a_temporary_file_that_cannot_be_deleted_after_the_copy",
     .prepare = FaultyDevice,
     .output = "OUT.TAP",
     .opt = {.faults = "unlink:1:EBUSY:OUT.TMP"},
     .message = "Cannot delete temporary file OUT.TMP (Device or resource busy)!\n",
     .also = DeviceStays},
    {.name = "an_output_device_that_cannot_be_closed",
     .prepare = FaultyDevice,
     .output = "OUT.TAP",
     .opt = {.faults = "close:1:EIO:/dev/zero"},
     .message = "Cannot close output file OUT.TAP (Input/output error)!\n",
     .also = DeviceStays},
    {.name = "a_device_that_changes_while_the_run_begins",
     .prepare = FaultyDevice,
     .output = "OUT.TAP",
     .opt = {.faults = "open:1:SIGSTOP:OUT.TAP"},
     .message = "Cannot create output file OUT.TAP (it changed while the run began)!\n",
     .also = [](Scene& s) { EXPECT_EQ(fs::read_symlink(s / "OUT.TAP"), "/dev/null"); },
     .held = [](Scene& s) {
       fs::remove(s / "OUT.TAP");
       fs::create_symlink("/dev/null", s / "OUT.TAP");
     }},
    {.name = "an_input_that_cannot_be_read",
     .prepare = Faulty,
     .output = "OUT.TAP",
     .opt = {.faults = "read:2:EIO:IN.VOC"},
     .message = "Cannot read input file IN.VOC (Input/output error)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld},
    // The reason goes with every read error, as with the write errors.
    {.name = "a_later_block_header_that_cannot_be_read",
     .prepare = TwoBlocks,
     .output = "OUT.TAP",
     .opt = {.faults = "read:7:EIO:IN.VOC"},
     .message = "Cannot read input file IN.VOC (Input/output error)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld},
    {.name = "samples_that_cannot_be_read_after_the_walk",
     .prepare = TwoBlocks,
     .output = "OUT.TAP",
     .opt = {.faults = "read:11+:EIO:IN.VOC"},
     .message = "Cannot read input file IN.VOC (Input/output error)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld},
    // The third write of the image is the length field's, into its header.
    {.name = "a_length_field_written_short",
     .prepare = Faulty,
     .output = "OUT.TAP",
     .opt = {.faults = "write:3:short=2:OUT.TMP"},
     .message = "Cannot write temporary file OUT.TMP (Input/output error)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld},
    {.name = "a_temporary_file_that_cannot_be_deleted_after_a_failure",
     .prepare = Faulty,
     .output = "OUT.TAP",
     .opt = {.faults = "write:1:ENOSPC:OUT.TMP;unlink:1:EPERM:OUT.TMP"},
     .message = "Cannot write temporary file OUT.TMP (No space left on device); temporary file OUT.TMP is "
                 "left behind (Operation not permitted)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld,
     .stale = {"OUT.TMP"}},
    {.name = "an_interrupt_whose_cleanup_cannot_delete",
     .prepare = Faulty,
     .output = "OUT.TAP",
     .opt = {.faults = "write:1:SIGTERM:OUT.TMP;unlink:1:EPERM:OUT.TMP"},
     .message = "Interrupted; cannot delete temporary file OUT.TMP, it is left behind!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld,
     .stale = {"OUT.TMP"},
     .signal = SIGTERM},
    {.name = "a_temporary_file_removed_during_the_run",
     .prepare = Faulty,
     .output = "OUT.TAP",
     .opt = {.faults = "write:1:SIGSTOP:OUT.TMP"},
     .message = "Cannot replace output file OUT.TAP (temporary file OUT.TMP was removed or replaced during "
                 "the run)!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld,
     .held = [](Scene& s) { fs::remove(s / "OUT.TMP"); }},
    {.name = "a_folder_moved_during_the_run",
     .prepare = [](Scene& s) {
       fs::create_directory(s / "sub");
       const std::string why = FaultsUnavailable();
       return why.empty() ? OldTapAt(s, "sub/OUT.TAP") : why;
     },
     .output = "sub/OUT.TAP",
     .opt = {.faults = "write:1:SIGSTOP:sub/OUT.TMP"},
     .message = "Cannot replace output file sub/OUT.TAP (its folder was moved during the run)!\n",
     .watched = "moved/OUT.TAP",
     .left = Left::kOld,
     .held = [](Scene& s) { fs::rename(s / "sub", s / "moved"); }},
    {.name = "a_crash_while_converting",
     .prepare = Faulty,
     .output = "OUT.TAP",
     .opt = {.faults = "write:1:SIGSEGV:OUT.TMP"},
     .message = "Ended by SIGSEGV; temporary file OUT.TMP removed!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld,
     .signal = SIGSEGV},
    {.name = "no_memory_for_the_recording",
     .waves = 100000,
     .prepare = FaultyMemory,
     .output = "OUT.TAP",
     .opt = {.faults = "malloc:1:ENOMEM:200000"},
     .message = "Not enough memory to load input file!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld},
    // The recording is read in chunks whatever its size: a large one needs no
    // more memory than a small one, and lacks the same buffer.
    {.name = "no_memory_for_a_large_recording",
     .waves = 2100000,
     .prepare = FaultyMemory,
     .output = "OUT.TAP",
     .opt = {.faults = "malloc:1:ENOMEM:200000"},
     .message = "Not enough memory to load input file!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld},
    {.name = "an_input_cut_short_while_it_is_read",
     .waves = 100000,
     .prepare = OldInput,
     .output = "OUT.TAP",
     .opt = {.faults = "read:1:SIGSTOP:IN.VOC"},
     .message = "Input file IN.VOC changed while it was read!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld,
     .held = CutInput},
    // More than 8 MiB: streamed on several threads, where there are processors for them.
    {.name = "an_input_cut_short_while_it_is_read_in_pieces",
     .waves = 4200000,
     .prepare = OldInput,
     .output = "OUT.TAP",
     .opt = {.faults = "read:1:SIGSTOP:IN.VOC"},
     .message = "Input file IN.VOC changed while it was read!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld,
     .held = CutInput},
    {.name = "an_input_rewritten_in_place_while_it_is_read",
     .waves = 100000,
     .prepare = OldInput,
     .output = "OUT.TAP",
     .opt = {.faults = "read:1:SIGSTOP:IN.VOC"},
     .message = "Input file IN.VOC changed while it was read!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld,
     .held = RewriteInput},
    {.name = "an_input_rewritten_in_place_with_its_times_put_back",
     .waves = 100000,
     .prepare = OldInput,
     .output = "OUT.TAP",
     .opt = {.faults = "read:1:SIGSTOP:IN.VOC"},
     .message = "Input file IN.VOC changed while it was read!\n",
     .watched = "OUT.TAP",
     .left = Left::kOld,
     .held = RewriteInputKeepingItsTimes},
    {.name = "standard_output_through_a_pipe",
     .output = "/dev/stdout",
     .message = "Output file /dev/stdout is also standard output!\n"},
    {.name = "standard_output_into_a_file",
     .prepare = [](Scene& s) {
       s.stdout_fd = open((s / "cap.TAP").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
       return std::string(s.stdout_fd < 0 ? "cannot create cap.TAP" : "");
     },
     .output = "/dev/stdout",
     .message = "Output file /dev/stdout is also standard output!\n",
     .also = [](Scene& s) {
       Bytes cap = ReadFile(s / "cap.TAP");
       EXPECT_EQ(cap.compare(0, strlen(kBanner), kBanner), 0) << "the messages, and only they";
       EXPECT_EQ(cap.find("C64-TAPE-RAW"), std::string::npos);
     }},
    {.name = "a_link_to_the_temporary_name",
     .prepare = [](Scene& s) {
       fs::create_symlink("OUT.TMP", s / "OUT.TAP");
       return std::string();
     },
     .output = "OUT.TAP",
     .message = "Output file OUT.TAP is also the temporary file!\n",
     .also = [](Scene& s) {
       EXPECT_EQ(fs::read_symlink(s / "OUT.TAP"), "OUT.TMP") << "the link stays";
       EXPECT_FALSE(fs::exists(fs::symlink_status(s / "OUT.TMP")));
     }},
    // Refused before anything is made: the folder would not even take the temporary file.
    {.name = "a_link_to_the_temporary_name_in_a_closed_folder",
     .prepare = [](Scene& s) {
       s.OpenToNobody();
       fs::create_directory(s / "ro");
       fs::create_symlink("OUT.TMP", s / "ro/OUT.TAP");
       fs::permissions(s / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
       return std::string();
     },
     .output = "ro/OUT.TAP",
     .opt = {.as_nobody = geteuid() == 0},
     .message = "Output file ro/OUT.TAP is also the temporary file!\n",
     .also = [](Scene& s) { EXPECT_EQ(fs::read_symlink(s / "ro/OUT.TAP"), "OUT.TMP") << "the link stays"; }},
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class Failure : public testing::TestWithParam<FailCase> {};

template <class Predicate>
bool WaitFor(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

// Whether the process has stopped (or ended, which it must not have).
bool Stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() &&
         (text[paren + 2] == 'T' || text[paren + 2] == 'Z');
}

TEST_P(Failure, LeavesTheOutputAsItWas) {
  const FailCase& c = GetParam();
  Scene s(c.waves == 9 ? kVoc : LongVoc(c.waves));
  std::string why = c.prepare(s);
  if (!why.empty()) GTEST_SKIP() << why;
  RunOptions opt = c.opt;
  opt.stdout_fd = s.stdout_fd;
  std::vector<std::string> args = c.args;
  if (args.empty()) args = {"IN.VOC", c.output};
  RunResult r;
  if (c.held) {
    Child child = Start(s.dir.path(), args, opt);
    const bool stopped = WaitFor([&] { return Stopped(child.pid); });
    EXPECT_TRUE(stopped) << "the run was never held";
    if (stopped) c.held(s);
    kill(child.pid, SIGCONT);
    r = Wait(child, opt.timeout_s);
  } else {
    r = RunVordaxil(s.dir.path(), args, opt);
  }
  EXPECT_EQ(r.signal, c.signal) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, c.signal == 0 ? 1 : -1);
  const Bytes said = s.stdout_fd >= 0 ? ReadFile(s / "cap.TAP") : r.out;
  EXPECT_NE(said.find("\n-- Error: " + c.message), std::string::npos) << said;
  std::vector<fs::path> stale;
  for (const std::string& name : c.stale) stale.push_back(s / name);
  if (!c.watched.empty()) {
    fs::path watched = c.watched[0] == '/' ? fs::path(c.watched) : s / c.watched;
    ExpectLeft(s, watched, c.left, kOldTap, Bytes(), stale);
  } else {
    ExpectInvariants(s.dir.path(), s / "IN.VOC", s.voc, stale);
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

// Makes OUT.TAP a FIFO with a reader that reads nothing yet, starts a run
// into it and waits until the run has filled the FIFO: the run is then held
// in its copy of the finished image. The reader's descriptor, or -1.
int StartHeldInTheCopy(const Scene& s, Child* c) {
  if (mkfifo((s / "OUT.TAP").c_str(), 0600) != 0) return -1;
  const int rd = open((s / "OUT.TAP").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (rd < 0) return -1;
  const int capacity = fcntl(rd, F_GETPIPE_SZ);
  *c = Start(s.dir.path(), {"IN.VOC", "OUT.TAP"});
  EXPECT_TRUE(WaitFor([&] {
    int pending = 0;
    return ioctl(rd, FIONREAD, &pending) == 0 && pending >= capacity;
  })) << "the run never filled the FIFO";
  return rd;
}

// A FIFO as output is written from the finished image; the run is held in
// that copy by a reader that reads nothing. The FIFO is never removed.
TEST_P(InterruptedCopy, IntoAFifoLeavesTheFifo) {
  const int sig = GetParam();
  Scene s(LongVoc(100000));
  Child c;
  const int rd = StartHeldInTheCopy(s, &c);
  ASSERT_GE(rd, 0);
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
  // The output named, or named after the input; the old file longer than
  // the new one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"IN.VOC", "IN.TAP"},
                                               std::vector<std::string>{"IN.VOC"}}) {
    SCOPED_TRACE(args.size() == 2 ? "named" : "the default name");
    Scene s(kVoc);
    const Bytes old = Tap(Bytes(100000, 'x'));
    WriteFile(s / "IN.TAP", old);
    fs::permissions(s / "IN.TAP", fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::others_read);
    fs::create_hard_link(s / "IN.TAP", s / "OTHER.TAP");
    RunResult r = RunVordaxil(s.dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectLeft(s, s / "IN.TAP", Left::kNew, old, Tap("\x10\x07"));
    EXPECT_EQ(fs::status(s / "IN.TAP").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(ReadFile(s / "OTHER.TAP"), old) << "another name of the old file keeps it";
  }
}

// A stack of a few KiB, as `ulimit -s 24` gives, is enough for a whole run:
// nothing large lives on it. A recording of more than 8 MiB is converted on
// more threads where the machine has more than one processor.
TEST(Faults, ConvertsOnASmallStack) {
  for (int waves : {100000, 4200000}) {
    SCOPED_TRACE(waves);
    Scene s(LongVoc(waves));
    RunResult r = RunVordaxil(s.dir.path(), {"IN.VOC", "OUT.TAP"},
                              {.limits = {{RLIMIT_STACK, 24 << 10}}});
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectLeft(s, s / "OUT.TAP", Left::kNew, kOldTap, LongTap(waves));
  }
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

// Reads and writes that the kernel cuts short or interrupts before they move
// a byte are gone on with: the run prints and writes what it does without
// them. Every read of the input (header, fields and the stream's preads)
// and every write of the image (the length field's included), or the copy
// into a FIFO: the temporary file read back and the FIFO written.
TEST(Faults, ShortAndInterruptedReadsAndWritesChangeNothing) {
  if (const std::string why = FaultsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const Bytes samples = LongVoc(100000).substr(VocHeader().size() + 16);
  const Bytes voc = VocHeader() + Sound9(44100, samples.substr(0, 70001)) + Sound2(samples.substr(70001)) +
                    Terminator();
  const Bytes tap = LongTap(100000);
  struct Case {
    const char* what;
    const char* faults;
    bool fifo;
  } cases[] = {
      // To a byte in the walk's fields (its 50 reads and then some), to
      // 1000 bytes in the stream's.
      {"every read of the input cut short", "read:1-100:short=1:IN.VOC;read:101+:short=1000:IN.VOC", false},
      {"every read of the input interrupted once", "read:1+2:EINTR:IN.VOC", false},
      {"every write of the image cut short", "write:1+:short=777:OUT.TMP", false},
      {"every write of the image interrupted once", "write:1+2:EINTR:OUT.TMP", false},
      {"the copy into a FIFO cut short and interrupted",
       "read:1+:short=1000:OUT.TMP;write:1+:short=999:OUT.TAP;write:1+2:EINTR:OUT.TAP", true},
  };
  Scene plain(voc);
  const RunResult want = RunVordaxil(plain.dir.path(), {"IN.VOC", "OUT.TAP"});
  ASSERT_EQ(want.status, 0) << want.out;
  ASSERT_EQ(ReadFile(plain / "OUT.TAP"), tap);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s(voc);
    RunResult r;
    Bytes got;
    if (c.fifo) {
      ASSERT_EQ(mkfifo((s / "OUT.TAP").c_str(), 0600), 0);
      Child child = Start(s.dir.path(), {"IN.VOC", "OUT.TAP"}, {.faults = c.faults});
      got = ReadFile(s / "OUT.TAP");
      r = Wait(child);
    } else {
      r = RunVordaxil(s.dir.path(), {"IN.VOC", "OUT.TAP"}, {.faults = c.faults});
      got = ReadFile(s / "OUT.TAP");
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, want.out);
    EXPECT_TRUE(got == tap) << "the TAP differs";
    ExpectInvariants(s.dir.path(), s / "IN.VOC", s.voc);
  }
}

// What the run has printed is out before it waits for a FIFO's reader, so
// that a log shows where it waits and a signal then loses no line.
TEST(Faults, TheLinesAreOutWhileTheRunWaitsForAFifosReader) {
  Scene s(kVoc);
  ASSERT_EQ(mkfifo((s / "OUT.TAP").c_str(), 0600), 0);
  const int log = open((s / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  Child c = Start(s.dir.path(), {"IN.VOC", "OUT.TAP"}, {.stdout_fd = log});
  close(log);
  // No reader has opened the FIFO: the run cannot have gone past its open.
  const std::string loaded = "Actual RAW size of file in memory: 9 bytes\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(s / "log").find(loaded) != std::string::npos; }))
      << "the log holds only: " << ReadFile(s / "log");
  const Bytes got = ReadFile(s / "OUT.TAP");
  RunResult r = Wait(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(got, Tap("\x10\x07"));
  EXPECT_NE(ReadFile(s / "log").find(loaded + "Creating .TAP file ...\n"), std::string::npos);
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
  Child c;
  const int rd = StartHeldInTheCopy(s, &c);
  ASSERT_GE(rd, 0);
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

// A run held just after its temporary file got its header: its standard
// output has no room for the line it prints next.
struct HeldRun {
  HeldRun(const Scene& s, const std::vector<std::string>& args, const fs::path& tmp)
      : out(PrintedBeforeTheImage(s.voc)) {
    child = Start(s.dir.path(), args, {.stdout_fd = out.wr});
    close(out.wr);  // the run's copy is the only writer left: its end is the pipe's end
    out.wr = -1;
    held = WaitFor([&] {
      std::error_code ec;
      return fs::file_size(tmp, ec) >= 20 && !ec;
    });
  }
  // Lets the run go on and gives what it printed after the hold.
  Bytes Release() {
    Bytes said = Drain(out.rd);
    return said.substr(said.find_first_not_of('x'));
  }
  TightPipe out;
  Child child;
  bool held = false;
};

// A temporary file that the user deletes while its run is still going:
// neither run ever renames or deletes the other's file.
TEST(Faults, ALiveTemporaryFileDeletedByTheUser) {
  for (int ending : {0, SIGINT}) {
    SCOPED_TRACE(ending ? "the first run interrupted" : "the first run going on");
    Scene s(LongVoc(1000));
    WriteFile(s / "OUT.TAP", kOldTap);
    HeldRun first(s, {"IN.VOC", "OUT.TAP"}, s / "OUT.TMP");
    ASSERT_TRUE(first.held) << "the first run never built its header";
    RunResult meanwhile = RunVordaxil(s.dir.path(), {"IN.VOC", "OUT.TAP"});
    EXPECT_EQ(meanwhile.status, 1);
    EXPECT_NE(meanwhile.out.find("\n-- Error: Temporary file OUT.TMP already exists (another run "
                                 "is writing it)!\n"),
              std::string::npos)
        << meanwhile.out;

    fs::remove(s / "OUT.TMP");  // as a user might, taking it for a leftover
    HeldRun second(s, {"IN.VOC", "OUT.TAP"}, s / "OUT.TMP");
    ASSERT_TRUE(second.held) << "the second run never built its header";
    if (ending == 0) {
      const Bytes said = first.Release();
      RunResult r = Wait(first.child);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(said.find("\n-- Error: Cannot replace output file OUT.TAP (temporary file OUT.TMP "
                          "was removed or replaced during the run)!\n"),
                std::string::npos)
          << said;
    } else {
      kill(first.child.pid, ending);
      EXPECT_EQ(Wait(first.child).signal, ending);
    }
    EXPECT_EQ(ReadFile(s / "OUT.TAP"), kOldTap);
    std::error_code ec;
    EXPECT_GE(fs::file_size(s / "OUT.TMP", ec), 20u) << "the second run's file is untouched";

    second.Release();
    RunResult r = Wait(second.child);
    EXPECT_EQ(r.status, 0);
    ExpectLeft(s, s / "OUT.TAP", Left::kNew, kOldTap, LongTap(1000));
  }
}

// The output's folder moved while the run builds the image: the image does
// not land where nobody asked for it, and the temporary file goes from the
// folder's new place.
TEST(Faults, TheOutputsFolderMovedDuringTheRun) {
  for (int ending : {0, SIGTERM}) {
    SCOPED_TRACE(ending ? "interrupted" : "the run going on");
    Scene s(LongVoc(1000));
    fs::create_directory(s / "D");
    WriteFile(s / "D/OUT.TAP", kOldTap);
    HeldRun run(s, {"IN.VOC", "D/OUT.TAP"}, s / "D/OUT.TMP");
    ASSERT_TRUE(run.held) << "the run never built its header";
    fs::rename(s / "D", s / "E");
    if (ending == 0) {
      const Bytes said = run.Release();
      EXPECT_EQ(Wait(run.child).status, 1);
      EXPECT_NE(said.find("\n-- Error: Cannot replace output file D/OUT.TAP (its folder was moved "
                          "during the run)!\n"),
                std::string::npos)
          << said;
    } else {
      kill(run.child.pid, ending);
      EXPECT_EQ(Wait(run.child).signal, ending);
    }
    EXPECT_FALSE(fs::exists(s / "D"));
    ExpectLeft(s, s / "E/OUT.TAP", Left::kOld, kOldTap, Bytes());
  }
}

// Standard streams closed when the run starts: no file of the run takes
// their descriptors, so no message lands in the image.
TEST(Faults, ClosedStandardStreams) {
  // Under memcheck, which follows into the run and reports on its error
  // stream, that stream stays open.
  const char* preload = getenv("LD_PRELOAD");
  const bool memcheck = preload != nullptr && strstr(preload, "vgpreload") != nullptr;
  for (const char* closing : {">&-", "<&-", "2>&-", ">&- 2>&- <&-"}) {
    SCOPED_TRACE(closing);
    if (memcheck && strstr(closing, "2>&-") != nullptr) continue;
    Scene s(kVoc);
    const std::string script = std::string("exec \"$0\" IN.VOC OUT.TAP ") + closing;
    RunResult r = kit::Run("/bin/sh", s.dir.path(), {"-c", script, VordaxilExe()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectLeft(s, s / "OUT.TAP", Left::kNew, kOldTap, Tap("\x10\x07"));
  }
}

// Memory so short that the reserve cannot be had (one of the first requests
// of 16 KiB or more, with the runtime's pool for exceptions): the next failed
// allocation ends the run at once in the handler's own line. That line names
// the stage the run was in, and comes after every line printed before it,
// though standard output is a pipe that holds them back. Each later
// allocation is failed in turn; a long output name makes the planning of the
// output allocate too.
TEST(Faults, NoMemoryWithoutTheReserveSaysTheStageAfterWhatWasPrinted) {
  {
    Scene probe(kVoc);
    if (const std::string why = FaultyMemory(probe); !why.empty()) GTEST_SKIP() << why;
  }
  const std::string loaded = "Actual RAW size of file in memory";
  int stages[2] = {0, 0};  // runs that ended loading, converting
  for (int large = 1; large <= 3; ++large) {
    for (int nth = 1; nth <= 30; ++nth) {
      SCOPED_TRACE("request " + std::to_string(large) + " of 16 KiB, allocation " + std::to_string(nth));
      Scene s(kVoc);
      RunResult r = RunVordaxil(s.dir.path(), {"IN.VOC", "OUTPUT_WITH_A_LONG_NAME.TAP"},
                                {.faults = "malloc:" + std::to_string(large) + ":ENOMEM:16384;malloc:" +
                                           std::to_string(nth) + ":ENOMEM:1"});
      EXPECT_EQ(r.signal, 0);
      if (r.status == 0) continue;
      ASSERT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
      const bool converting = r.out.find(loaded) != std::string::npos;
      const std::string line = std::string("\n-- Error: Not enough memory to ") +
                               (converting ? "convert" : "load") + " input file!\n";
      EXPECT_TRUE(r.out.size() >= line.size() &&
                  r.out.compare(r.out.size() - line.size(), line.size(), line) == 0)
          << r.out;
      ++stages[converting ? 1 : 0];
      ExpectLeft(s, s / "OUTPUT_WITH_A_LONG_NAME.TAP", Left::kNothing, Bytes(), Bytes());
    }
  }
  EXPECT_GT(stages[0], 0) << "no run ran out of memory while loading";
  EXPECT_GT(stages[1], 0) << "no run ran out of memory while converting";
}

// A signal ignored when the run starts (nohup ignores SIGHUP, a shell's
// background job SIGINT and SIGQUIT) stays ignored: it arrives while the
// image is written, and the run goes on to its end.
TEST(Faults, SignalsIgnoredWhenTheRunStartsStayIgnored) {
  if (const std::string why = FaultsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const char* sig : {"HUP", "INT", "QUIT"}) {
    SCOPED_TRACE(sig);
    Scene s(kVoc);
    const std::string script = std::string("trap '' ") + sig + "; exec \"$0\" IN.VOC OUT.TAP";
    RunResult r = kit::Run("/bin/sh", s.dir.path(), {"-c", script, VordaxilExe()},
                           {.faults = std::string("write:1:SIG") + sig + ":OUT.TMP"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectLeft(s, s / "OUT.TAP", Left::kNew, kOldTap, Tap("\x10\x07"));
  }
}

}  // namespace
