// The TAP writer. A TAP image of version 0 is the 12-byte signature
// "C64-TAPE-RAW", the version byte 0, three reserved bytes, the data length
// as 32-bit little-endian, and then one byte per full wave: its length in
// units of 8 cycles of the 985248 Hz clock, 0 for 256 units or more.
//
// The whole image is built in a temporary file beside the output (the
// output name with the extension TMP): header, a length field filled in
// once the length is known, then the data. Only a complete image reaches
// the output's name, in one rename, so that name holds either what it held
// before or the whole new TAP, whatever happens to the run. A device or FIFO
// has no name to replace: the finished image is copied into it.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vordaxil.h"

const unsigned char tapbuf[16] = {'C', '6', '4', '-', 'T', 'A', 'P', 'E',
                                  '-', 'R', 'A', 'W', 0,   0,   0,   0};
unsigned char buf[kBufSize];
int32_t bufpos = 0;
int32_t wlen = 0;
int32_t len = 0;
int ofh = -1;
int tfh = -1;
volatile sig_atomic_t tmpmade = 0;

namespace {

constexpr mode_t kFileMode = 0660;
constexpr mode_t kPermissionBits = 07777;
constexpr off_t kLengthOffset = sizeof tapbuf;  // the length field follows the header
constexpr int kLengthBytes = 4;
static_assert(kLengthOffset + kLengthBytes == kTapDataOffset);
constexpr int kMaxLinks = 40;                   // as the kernel allows in one lookup

// ---- Signals ---------------------------------------------------------------

// Every signal whose default action ends the process and that can be caught.
// SIGKILL cannot be: after it only the temporary file is left, and the next
// run names it.
const int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                               SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                               SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM,
                               SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

template <class F>
void ForEachCleanupSignal(F f) {
  for (int sig : kCleanupSignals) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

void WriteStdout(const char* s) {
  // Only write(2) is safe in a signal handler; a short write loses a message, nothing else.
  ssize_t ignored = write(STDOUT_FILENO, s, strlen(s));
  (void)ignored;
}

void OnSignal(int sig) {
  if (RemoveTemporaryFile() != 0) {
    WriteStdout("\n-- Error: Interrupted; cannot delete temporary file ");
    WriteStdout(ftmp.c_str());
    WriteStdout(", it is left behind!\n");
  }
  // Die of the same signal, so that the caller sees how the run ended.
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallSignalHandlers() {
  // A file-size limit must show as a failed write, not end the run with the
  // temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
  // A signal that is ignored stays ignored, and one that already has a
  // handler (a sanitizer's report on a crash, say) keeps it.
  ForEachCleanupSignal([](int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  });
}

// Blocks the cleanup signals while the temporary file is created and marked
// as ours, and while it is renamed and unmarked: an interrupt then neither
// leaves an unmarked file behind nor deletes a file of the same name that
// another run has made after the rename.
class SignalGuard {
 public:
  SignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    ForEachCleanupSignal([&set](int sig) { sigaddset(&set, sig); });
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalGuard() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  sigset_t old_;
};

// ---- Where the image goes --------------------------------------------------

// How the finished image reaches the output.
enum class Ending {
  kRename,  // a regular file, or none yet: the temporary file takes its name
  kCopy,    // a device or a FIFO: the image is written into it
};

struct Target {
  std::string path;  // the name the rename replaces: the output, or the file its links lead to
  Ending ending = Ending::kRename;
  bool exists = false;
  struct stat st {};  // when it exists
};

std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links from `name` to the first name that is not one,
// which need not exist. 0, or the errno of the failure.
int FollowLinks(const std::string& name, std::string* path) {
  std::string p = name;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      *path = p;  // not there yet: the rename creates it
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      *path = p;
      return 0;
    }
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t got = readlink(p.c_str(), to.data(), to.size());
    if (got < 0) return errno;
    if (static_cast<size_t>(got) >= to.size()) return ENAMETOOLONG;  // it grew meanwhile
    to.resize(static_cast<size_t>(got));
    // A relative link is read from the folder the link stands in.
    p = (to[0] == '/' || p.find('/') == std::string::npos) ? to : Folder(p) + "/" + to;
  }
  return ELOOP;
}

// The mount a name lies on; a rename works only within one. Where the
// kernel gives no mount ID, the device number stands in for it.
bool MountOf(const std::string& path, uint64_t* mount) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0) return false;
  *mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id
                                        : (uint64_t{sx.stx_dev_major} << 32 | sx.stx_dev_minor);
  return true;
}

bool SameFile(const struct stat& a, dev_t dev, ino_t ino) {
  return a.st_dev == dev && a.st_ino == ino;
}

bool SameFile(const struct stat& a, const struct stat& b) { return SameFile(a, b.st_dev, b.st_ino); }

bool IsNullDevice(const struct stat& st) {
  struct stat null;
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

[[noreturn]] void Refuse(const std::string& what, const std::string& reason) {
  Error(what + " " + fout + " (" + reason + ")!");
}

// Settles where the image goes and refuses, before any file is created,
// every output whose name the run could not replace whole at the end.
Target PlanOutput() {
  Target t;
  struct stat st;

  if (stat(fout.c_str(), &st) == 0) {
    if (SameFile(st, inpdev, inpino)) Error("Output file " + fout + " is the input file!");
    // The messages go to standard output: the TAP cannot go there as well.
    struct stat so;
    if (fstat(STDOUT_FILENO, &so) == 0 && SameFile(st, so) && !IsNullDevice(st))
      Error("Output file " + fout + " is also standard output!");
  }
  if (ftmp == fout) Error("Output file " + fout + " is also the temporary file name!");

  if (int err = FollowLinks(fout, &t.path)) Refuse("Cannot create output file", strerror(err));
  t.exists = stat(t.path.c_str(), &t.st) == 0;
  if (t.exists && S_ISDIR(t.st.st_mode)) Refuse("Cannot create output file", strerror(EISDIR));
  if (t.exists && !S_ISREG(t.st.st_mode)) {
    t.ending = Ending::kCopy;
    return t;
  }

  // A file the user may not write stays refused, as writing into it would be.
  if (t.exists && faccessat(AT_FDCWD, t.path.c_str(), W_OK, AT_EACCESS) != 0)
    Refuse("Cannot create output file", strerror(errno));

  const std::string folder = Folder(t.path);
  struct stat fst;
  if (stat(folder.c_str(), &fst) != 0) Refuse("Cannot create output file", strerror(errno));
  if (!S_ISDIR(fst.st_mode)) Refuse("Cannot create output file", strerror(ENOTDIR));
  if (t.path != fout && faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    Refuse("Cannot replace output file", strerror(errno));

  // In a sticky folder only the file's owner, the folder's owner or root
  // may replace a file.
  const uid_t me = geteuid();
  if (t.exists && (fst.st_mode & S_ISVTX) && me != 0 && t.st.st_uid != me && fst.st_uid != me)
    Refuse("Cannot replace output file", "it belongs to another user in a sticky folder");

  uint64_t folder_mount = 0, tmp_mount = 0, target_mount = 0;
  if (MountOf(folder, &folder_mount) && MountOf(Folder(ftmp), &tmp_mount)) {
    if (t.exists && MountOf(t.path, &target_mount) && target_mount != folder_mount)
      Refuse("Cannot replace output file", "it is a mount point");
    if (folder_mount != tmp_mount)
      Refuse("Cannot replace output file", "its link leads to " + t.path +
                                               " on another file system than " + ftmp);
  }
  return t;
}

// ---- Writing ---------------------------------------------------------------

// Removes the temporary file and says what became of it: the cleanup of a
// failed run reports a file it had to leave behind.
std::string CleanupNote() {
  int err = RemoveTemporaryFile();
  if (err == 0) return "";
  return "; temporary file " + ftmp + " is left behind (" + strerror(err) + ")";
}

[[noreturn]] void Fail(const std::string& what, const std::string& name, int err) {
  if (tfh >= 0) close(tfh);
  if (ofh >= 0) close(ofh);
  tfh = ofh = -1;
  std::string msg = what + " " + name;
  if (err != 0) msg += std::string(" (") + strerror(err) + ")";
  Error(msg + CleanupNote() + "!");
}

bool WriteAll(int fh, const unsigned char* p, long count) {
  while (count > 0) {
    ssize_t w = write(fh, p, (size_t)count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    count -= w;
  }
  return true;
}

// The stream's data bytes, in order behind the header.
int PutData(const unsigned char* p, int32_t count) { return WriteAll(tfh, p, count) ? 0 : errno; }

void WriteTemp(const unsigned char* p, long count) {
  if (!WriteAll(tfh, p, count)) Fail("Cannot write temporary file", ftmp, errno);
}

void CreateTemp() {
  SignalGuard guard;
  tfh = open(ftmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (tfh < 0) {
    if (errno == EEXIST) Error("Temporary file " + ftmp + " already exists!");
    Fail("Cannot create temporary file", ftmp, errno);
  }
  tmpmade = 1;
}

// A replaced file keeps its permission bits and, where the run may give
// them, its owner and group.
void KeepAttributes(const Target& t) {
  if (!t.exists || t.ending != Ending::kRename) return;
  if (t.st.st_uid != geteuid() || t.st.st_gid != getegid()) {
    int ignored = fchown(tfh, t.st.st_uid, t.st.st_gid);  // an owner we cannot give stays ours
    (void)ignored;
  }
  if (fchmod(tfh, t.st.st_mode & kPermissionBits) != 0)
    Fail("Cannot set the permissions of temporary file", ftmp, errno);
}

void OpenDevice(const Target& t) {
  // A FIFO without a reader waits for one here, as any writer would.
  ofh = open(fout.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (ofh < 0) Fail("Cannot create output file", fout, errno);
  struct stat st;
  if (fstat(ofh, &st) != 0) Fail("Cannot create output file", fout, errno);
  if (!SameFile(st, t.st)) Fail("Cannot create output file", fout + " (it changed while the run began)", 0);
}

void CloseTemp() {
  int closed = close(tfh);
  tfh = -1;
  if (closed != 0) Fail("Cannot close temporary file", ftmp, errno);
}

// The finished image takes the output's name in one step.
void Replace(const Target& t) {
  SignalGuard guard;
  if (rename(ftmp.c_str(), t.path.c_str()) != 0) Fail("Cannot replace output file", fout, errno);
  tmpmade = 0;
}

// The finished image, header and all, copied into a device or FIFO.
void CopyToDevice(long total) {
  tfh = open(ftmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (tfh < 0) Fail("Cannot reopen temporary file", ftmp, errno);
  long copied = 0;
  len = kBufSize;
  while (len == kBufSize) {
    long got = ReadFull(tfh, buf, kBufSize);
    if (got < 0) Fail("Cannot read back temporary file", ftmp, errno);
    len = (int32_t)got;
    if (!WriteAll(ofh, buf, len)) Fail("Cannot write output file", fout, errno);
    copied += len;
  }
  // The length field promises wlen bytes; a temporary file that lost some
  // would leave a TAP that lies about its data.
  if (copied != total) Fail("Cannot read back temporary file", ftmp + " (it is cut short)", 0);
  CloseTemp();
  if (unlink(ftmp.c_str()) != 0) Fail("Cannot delete temporary file", ftmp, errno);
  tmpmade = 0;
  int closed = close(ofh);
  ofh = -1;
  if (closed != 0) Fail("Cannot close output file", fout, errno);
}

}  // namespace

int RemoveTemporaryFile() {
  if (!tmpmade) return 0;
  tmpmade = 0;
  return unlink(ftmp.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

void WriteTAP() {
  ftmp = fout;
  ChangeFileExtension(ftmp, "TMP");

  // What has been printed must be out before any file is made, wherever
  // standard output leads.
  fflush(stdout);
  const Target target = PlanOutput();

  InstallSignalHandlers();
  CreateTemp();
  // A link from the output to the temporary name would make the image its own target.
  struct stat st, tst;
  if (stat(fout.c_str(), &st) == 0 && fstat(tfh, &tst) == 0 && SameFile(st, tst))
    Fail("Output file", fout + " is also the temporary file", 0);
  KeepAttributes(target);
  if (target.ending == Ending::kCopy) OpenDevice(target);

  // The header, with a length of 0 until the data has been counted.
  memcpy(buf, tapbuf, sizeof tapbuf);
  PutLE32(buf + kLengthOffset, 0);
  WriteTemp(buf, kLengthOffset + kLengthBytes);
  printf("Creating .TAP file ...\n");
  fflush(stdout);

  bufpos = 0;
  wlen = 0;
  if (ifh < 0 || cur != 0) {
    while (cur < rawlen) {
      // Each half-wave is truncated by itself before the two are added; a
      // half-wave beyond 255 units makes the sum overflow just the same.
      int first = PulseLen(GetPulse());
      int second = PulseLen(GetPulse());
      len = (first > 255 || second > 255) ? 256 : first + second;
      if (len > 255) len = 0;
      buf[bufpos] = (unsigned char)len;
      ++bufpos;
      ++wlen;
      if (bufpos == kBufSize) {
        WriteTemp(buf, kBufSize);
        bufpos = 0;
      }
    }
    if (bufpos > 0) WriteTemp(buf, bufpos);
  } else {
    // The same bytes, converted as WalkVOC's samples are read.
    int err = 0;
    switch (ConvertStream(PutData, &wlen, &len, &err)) {
      case kStreamOk: break;
      case kStreamCannotWrite: Fail("Cannot write temporary file", ftmp, err);
      case kStreamCannotRead: Fail("Cannot read input file", finp, 0);
      case kStreamChanged: Fail("Input file", finp + " changed while it was read", 0);
    }
    bufpos = wlen % kBufSize;
  }

  PutLE32(buf, (uint32_t)wlen);
  ssize_t put = pwrite(tfh, buf, kLengthBytes, kLengthOffset);
  if (put != kLengthBytes) Fail("Cannot write temporary file", ftmp, put < 0 ? errno : EIO);
  CloseTemp();

  if (target.ending == Ending::kRename)
    Replace(target);
  else
    CopyToDevice(kLengthOffset + kLengthBytes + (long)wlen);
}
