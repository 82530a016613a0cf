// Safe replacement of an output file. The states a temporary file goes
// through:
//
//   planned --Create--> live --Commit: exchange, checked -------> renamed (the output)
//      |                  |   `-Commit: copy into a device/FIFO --> deleted
//      | refused          | a failure (Abandon, Commit's own), a signal, exit
//      v                  v
//   nothing made        removed: unlinked first, then marked gone; a name that
//                       no longer leads to this run's file is left alone
//
// A live file is known by what it is, not by its name: its descriptor is
// kept, and it carries an exclusive lock while the run lives, so that
// another run that meets the name can tell a file being written from one
// left by a run that ended. Where the file system allows, the file is made
// without a name, locked, and only then linked under the temporary name, so
// no run ever sees it unlocked. Its folder is reached through a descriptor
// opened once, so that it is removed even from a folder moved meanwhile.
//
// The commit: the temporary name and the output's are exchanged in one
// rename (RENAME_EXCHANGE), and only then is it checked that the output's
// name leads to this run's file and that both folders still have the names
// they had. A wrong result (another run's file had taken the temporary
// name, a folder was moved) is exchanged back, so the old output is whole
// again, and only after a good one is the old file, now under the temporary
// name, deleted. Without an old file the rename is RENAME_NOREPLACE, undone
// the same way. Where the file system takes neither flag, this run's file
// gets a second name that only this run makes (a hard link), the old
// output a second one too, and the rename goes from that name: what it
// moves is this run's file whatever happened to the temporary name, and the
// old output comes back from its second name when the check fails.
//
// Signals: every signal that ends the process by default and can be caught
// runs the handler, on a stack of its own (a run whose stack is exhausted
// still cleans up). The handler removes what is live and dies of the same
// signal. Making a file live and ending its life (rename, unlink) happen
// with those signals blocked, and the handler blocks them all while it runs,
// so that a file is never left marked and gone, nor unmarked and there.
// Worker threads start with them blocked (CreateWorkerThread), so that a
// signal sent to the process is taken by the thread that has that stack.
#include "replace.h"

#include "quotename.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

LiveTemporaryFile livetemps[kMaxLiveTemporaryFiles];
const char* signalprefix = "\n-- Error: ";
int signalout = STDOUT_FILENO;
const char* signalend = "!\n";
RenameCall renamecall = renameat2;

namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
constexpr size_t kCopyChunk = 16384;

// ---- Signals ---------------------------------------------------------------

// Every signal whose default action ends the process and that can be caught.
// SIGKILL cannot be: after it only the temporary file is left, unlocked, and
// the next run names it as a leftover.
const int kCleanupSignals[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                               SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                               SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

template <class F>
void ForEachCleanupSignal(F f) {
  for (int sig : kCleanupSignals) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

sigset_t CleanupSet() {
  sigset_t set;
  sigemptyset(&set);
  ForEachCleanupSignal([&set](int sig) { sigaddset(&set, sig); });
  return set;
}

// The faults a thread raises on itself: blocked, the kernel would end the
// process at once, without the cleanup.
const int kThreadFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP};

// The handler's own stack: static, so that it exists when the stack of the
// run is exhausted.
alignas(64) char altstack[64 * 1024];

void WriteSignalLine(const char* s) {
  // Only write(2) is safe in a signal handler; a short write loses a message, nothing else.
  ssize_t ignored = write(signalout, s, strlen(s));
  (void)ignored;
}

// Signals that mean the program itself went wrong, not that it was asked to stop.
const char* FaultName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

bool Leads(int dir, const char* name, dev_t dev, ino_t ino) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool IsOurs(const LiveTemporaryFile& t) { return Leads(t.dir, t.base, t.dev, t.ino); }

// Ends the life of one live file: unlinked first, then marked gone, so that
// a signal in between finds it still marked and only repeats the unlink. A
// name that leads elsewhere (another run's file, or nothing) is not touched.
// Called with the cleanup signals blocked (SignalGuard), or from the
// handler, which blocks them while it runs.
int RemoveLive(LiveTemporaryFile& t) {
  if (!t.made) return 0;
  if (IsOurs(t) && unlinkat(t.dir, t.base, 0) != 0 && errno != ENOENT) return errno;
  t.made = 0;
  return 0;
}

void OnSignal(int sig) {
  for (LiveTemporaryFile& t : livetemps) {
    if (!t.made) continue;
    const bool removed = RemoveLive(t) == 0;
    if (!removed) {
      WriteSignalLine(signalprefix);
      WriteSignalLine("Interrupted; cannot delete temporary file ");
      WriteSignalLine(t.shown);
      WriteSignalLine(", it is left behind");
      WriteSignalLine(signalend);
    } else if (const char* fault = FaultName(sig)) {
      // A crash says what it cleaned up; an interrupt ends as asked, quietly.
      WriteSignalLine(signalprefix);
      WriteSignalLine("Ended by ");
      WriteSignalLine(fault);
      WriteSignalLine("; temporary file ");
      WriteSignalLine(t.shown);
      WriteSignalLine(" removed");
      WriteSignalLine(signalend);
    }
  }
  // Die of the same signal, so that the caller sees how the run ended.
  signal(sig, SIG_DFL);
  raise(sig);
}

void AtExit() { RemoveLiveTemporaryFiles(); }

}  // namespace

int CreateWorkerThread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                       void* arg) {
  sigset_t set = CleanupSet(), old;
  for (int sig : kThreadFaults) sigdelset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  const int made = pthread_create(thread, attr, start, arg);  // the thread inherits the mask
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return made;
}

namespace {

void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // A file-size limit must show as a failed write, not end the run with the
  // temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
  // A stack of the handler's own, unless one is set already (a sanitizer's).
  stack_t old;
  if (sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE)) {
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = altstack;
    ss.ss_size = sizeof altstack;
    sigaltstack(&ss, nullptr);
  }
  // A signal that is ignored stays ignored, and one that already has a
  // handler (a sanitizer's report on a crash, say) keeps it.
  const sigset_t all = CleanupSet();
  ForEachCleanupSignal([&all](int sig) {
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sa.sa_mask = all;  // no second signal interrupts a removal half done
    sa.sa_flags = SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
  });
  atexit(AtExit);
}

// Blocks the cleanup signals while a temporary file becomes live or ends its
// life: an interrupt then neither leaves an unmarked file behind nor deletes
// a file of the same name that another run has made after the rename.
// The mask is the calling thread's: another thread of the run takes no
// cleanup signal anyway (CreateWorkerThread).
class SignalGuard {
 public:
  SignalGuard() {
    const sigset_t set = CleanupSet();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  sigset_t old_;
};

// Joins the pieces of a message. Kept out of line, so that the texts stay
// whole in the program instead of being cut into the stores that build them.
[[gnu::noinline]] std::string Say(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (std::string_view p : pieces) s.append(p);
  return s;
}

// ---- Names -----------------------------------------------------------------

std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Base(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

// The mount a file lies on; a rename works only within one. Where the
// kernel gives no mount ID, the device number stands in for it.
bool MountOf(int dir, const char* name, uint64_t* mount) {
  struct statx sx;
  const int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
  if (statx(dir, name, flags, STATX_MNT_ID, &sx) != 0) return false;
  *mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id
                                        : (uint64_t{sx.stx_dev_major} << 32 | sx.stx_dev_minor);
  return true;
}

bool SameFile(const struct stat& a, dev_t dev, ino_t ino) {
  return a.st_dev == dev && a.st_ino == ino;
}
bool SameFile(const struct stat& a, const struct stat& b) {
  return SameFile(a, b.st_dev, b.st_ino);
}

bool IsNullDevice(const struct stat& st) {
  struct stat null;
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

// Where a folder opened as `dir` is now, for a message about a file left in
// it after the folder was moved; `fallback` when the system cannot say.
std::string WhereNow(int dir, const std::string& fallback) {
  char link[64], to[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  ssize_t got = readlink(link, to, sizeof to - 1);
  if (got <= 0) return fallback;
  return std::string(to, (size_t)got);
}

}  // namespace

// ---- Live files --------------------------------------------------------------

int RemoveLiveTemporaryFiles() {
  SignalGuard guard;
  int first = 0;
  for (LiveTemporaryFile& t : livetemps) {
    int err = RemoveLive(t);
    if (err != 0 && first == 0) first = err;
  }
  return first;
}

int LiveTemporaryFiles() {
  int live = 0;
  for (const LiveTemporaryFile& t : livetemps) live += t.made ? 1 : 0;
  return live;
}

bool WriteAll(int fd, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t w = write(fd, p, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    count -= (size_t)w;
  }
  return true;
}

void OpenStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one missing.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) close(got);
  }
}

// ---- SafeReplacement -----------------------------------------------------------

SafeReplacement::~SafeReplacement() {
  // The file goes before any text is made; the text, which nobody reads
  // here, may find no memory, and a destructor must not throw.
  try {
    if (slot_ >= 0 || fd_ >= 0 || out_ >= 0) Abandon("");
  } catch (const std::bad_alloc&) {
  }
  if (target_dir_ >= 0) close(target_dir_);
  if (temp_dir_ >= 0) close(temp_dir_);
}

bool SafeReplacement::Refuse(const std::string& what) {
  message_ = Say({what, "!"});
  return false;
}

bool SafeReplacement::Fail(const std::string& what, int err) {
  message_ = Abandon(what, err);
  return false;
}

void SafeReplacement::CloseAll() {
  if (fd_ >= 0) close(fd_);
  if (out_ >= 0) close(out_);
  fd_ = out_ = -1;
}

std::string SafeReplacement::RemoveAndSay() {
  if (slot_ < 0) {
    if (held_ >= 0) close(held_);
    held_ = -1;
    return "";
  }
  LiveTemporaryFile& t = livetemps[slot_];
  int err;
  {
    SignalGuard guard;
    err = RemoveLive(t);
    if (err != 0) t.made = 0;  // left, and said so: no later cleanup tries again
  }
  slot_ = -1;
  if (held_ >= 0) close(held_);
  held_ = -1;
  if (err == 0) return "";
  std::string where = showntmp_;
  if (!FoldersInPlace())
    where = QuoteName(Say({WhereNow(temp_dir_, Folder(req_.temporary)), "/", temp_base_}));
  return Say({"; temporary file ", where, " is left behind (", strerror(err), ")"});
}

std::string SafeReplacement::Abandon(const std::string& what, int err) {
  CloseAll();
  std::string msg = what;
  if (err != 0) msg = Say({msg, " (", strerror(err), ")"});
  return Say({msg, RemoveAndSay(), "!"});
}

bool SafeReplacement::Plan(const ReplaceRequest& request) {
  req_ = request;
  shownout_ = QuoteName(req_.output);
  showntmp_ = QuoteName(req_.temporary);
  const std::string& out = req_.output;
  struct stat st;

  if (stat(out.c_str(), &st) == 0) {
    if (req_.guard_input && SameFile(st, req_.input.dev, req_.input.ino))
      return Refuse(Say({"Output file ", shownout_, " is the input file"}));
    // Messages go to standard output: the file cannot go there as well.
    struct stat so;
    if (fstat(STDOUT_FILENO, &so) == 0 && SameFile(st, so) && !IsNullDevice(st))
      return Refuse(Say({"Output file ", shownout_, " is also standard output"}));
  }
  if (req_.temporary == out)
    return Refuse(Say({"Output file ", shownout_, " is also the temporary file name"}));

  auto cannot_create = [&](int err) {
    return Refuse(Say({"Cannot create output file ", shownout_, " (", strerror(err), ")"}));
  };
  if (int err = FollowLinks(out, &target_)) return cannot_create(err);
  target_base_ = Base(target_);
  temp_base_ = Base(req_.temporary);
  if (target_base_.empty()) return cannot_create(EISDIR);
  if (temp_base_.empty() || temp_base_.size() > NAME_MAX || req_.temporary.size() >= PATH_MAX)
    return Refuse(Say({"Cannot create temporary file ", showntmp_, " (",
                       strerror(temp_base_.empty() ? EISDIR : ENAMETOOLONG), ")"}));

  // The folders, each opened once: every later step goes through them.
  target_folder_ = Folder(target_);
  temp_folder_ = Folder(req_.temporary);
  target_dir_ = open(target_folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (target_dir_ < 0) return cannot_create(errno);
  temp_dir_ = open(temp_folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (temp_dir_ < 0)
    return Refuse(
        Say({"Cannot create temporary file ", showntmp_, " (", strerror(errno), ")"}));

  // A link from the output to the temporary name would make the new file its own target.
  struct stat tdir, mdir;
  if (fstat(target_dir_, &tdir) == 0 && fstat(temp_dir_, &mdir) == 0 && SameFile(tdir, mdir) &&
      target_base_ == temp_base_)
    return Refuse(Say({"Output file ", shownout_, " is also the temporary file"}));

  exists_ = fstatat(target_dir_, target_base_.c_str(), &st, 0) == 0;
  if (exists_) {
    st_ = {st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid};
    if (S_ISDIR(st.st_mode)) return cannot_create(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      copy_ = true;
      return true;
    }
    // A file the user may not write stays refused, as writing into it would be.
    if (faccessat(target_dir_, target_base_.c_str(), W_OK, AT_EACCESS) != 0)
      return cannot_create(errno);
  }
  // The folder of a file that a link leads to must take the new file too.
  if (target_ != out && faccessat(AT_FDCWD, target_folder_.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return Refuse(Say({"Cannot replace output file ", shownout_, " (", strerror(errno), ")"}));

  // The rename would fail only after the whole file is written, and its
  // errors (EBUSY, EXDEV) say less than these lines.
  uint64_t folder_mount = 0, temp_mount = 0, target_mount = 0;
  if (MountOf(target_dir_, "", &folder_mount) && MountOf(temp_dir_, "", &temp_mount)) {
    if (exists_ && MountOf(target_dir_, target_base_.c_str(), &target_mount) &&
        target_mount != folder_mount)
      return Refuse(Say({"Cannot replace output file ", shownout_, " (it is a mount point)"}));
    if (folder_mount != temp_mount)
      return Refuse(Say({"Cannot replace output file ", shownout_, " (its link leads to ",
                         QuoteName(target_), " on another file system than ", showntmp_, ")"}));
  }
  return true;
}

// Says what the file under the temporary name is, when it is not this
// run's: another run's, locked; a leftover, unlocked and begun as this
// program's files begin; or something else, which is only named.
bool SafeReplacement::DiagnoseExisting(bool* gone) {
  const std::string head = Say({"Temporary file ", showntmp_, " already exists"});
  struct stat st;
  if (fstatat(temp_dir_, temp_base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *gone = errno == ENOENT;
    return Refuse(head);
  }
  if (!S_ISREG(st.st_mode) || (req_.guard_input && SameFile(st, req_.input.dev, req_.input.ino)))
    return Refuse(head);
  int fd = openat(temp_dir_, temp_base_.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *gone = errno == ENOENT;
    return Refuse(head);
  }
  std::string why;
  struct stat opened, named;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) why = " (another run is writing it)";
  } else if (fstat(fd, &opened) != 0 ||
             fstatat(temp_dir_, temp_base_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
             !SameFile(opened, named)) {
    // Unlocked because its run renamed it away and ended just now.
    *gone = true;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // Held shared by a run that has just exchanged its file for this one,
    // the output it replaced, and is deleting it.
    *gone = true;
  } else {
    // A run killed at once leaves an empty file; one killed later, a file
    // that begins as this program's files do.
    const std::string& sig = req_.signature;
    std::string begins(sig.size(), '\0');
    const ssize_t got = pread(fd, begins.data(), begins.size(), 0);
    struct stat now;
    const bool empty = fstat(fd, &now) == 0 && now.st_size == 0;
    if (empty || (!sig.empty() && got == (ssize_t)sig.size() && begins == sig))
      why = " (left by a run that ended: delete it)";
  }
  close(fd);
  return Refuse(Say({head, why}));
}

// Makes the temporary file and marks it live in livetemps[slot], with the
// cleanup signals blocked. 0, or the errno (EEXIST for a name taken).
int SafeReplacement::MakeLive(int slot) {
  LiveTemporaryFile& t = livetemps[slot];
  SignalGuard guard;
  int err = 0;
  // Made without a name and locked, then linked: the name never leads to
  // an unlocked file of a live run. linkat fails on a name that exists.
  fd_ = openat(temp_dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, req_.mode);
  if (fd_ >= 0) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    if (flock(fd_, LOCK_EX) != 0 ||
        linkat(AT_FDCWD, proc, temp_dir_, temp_base_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      err = errno;
      close(fd_);
      fd_ = -1;
    }
  }
  // Where the file system has no unnamed files (or /proc is missing), the
  // name is made first and locked at once. A file that cannot be locked is
  // not made: another run would take it for a leftover.
  bool named_first = false;
  if (fd_ < 0 && err != EEXIST) {
    fd_ = openat(temp_dir_, temp_base_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 req_.mode);
    if (fd_ < 0) return errno;
    named_first = true;
    err = flock(fd_, LOCK_EX) == 0 ? 0 : errno;
  }
  if (fd_ < 0) return err;
  struct stat st;
  if (err == 0 && fstat(fd_, &st) != 0) err = errno;
  if (err != 0) {
    // Only the file this run has just made goes.
    struct stat made;
    if (named_first && fstat(fd_, &made) == 0 &&
        Leads(temp_dir_, temp_base_.c_str(), made.st_dev, made.st_ino))
      unlinkat(temp_dir_, temp_base_.c_str(), 0);
    close(fd_);
    fd_ = -1;
    return err;
  }
  t.dev = st.st_dev;
  t.ino = st.st_ino;
  t.made = 1;
  slot_ = slot;
  return 0;
}

bool SafeReplacement::Create() {
  InstallSignalHandlers();
  for (int i = 0; i < kMaxLiveTemporaryFiles && slot_ < 0; ++i)
    if (!livetemps[i].made) slot_ = i;
  if (slot_ < 0)
    return Refuse(
        Say({"Cannot create temporary file ", showntmp_, " (", strerror(EMFILE), ")"}));
  LiveTemporaryFile& t = livetemps[slot_];
  t.dir = temp_dir_;
  memcpy(t.base, temp_base_.c_str(), temp_base_.size() + 1);
  // The handler prints the name as every message does; a name too long to
  // quote in the room (never one the kernel takes) is shown cut.
  const size_t shown = std::min(showntmp_.size(), sizeof t.shown - 1);
  memcpy(t.shown, showntmp_.data(), shown);
  t.shown[shown] = '\0';

  const int slot = slot_;
  slot_ = -1;  // until the file is live
  // A name found taken that is gone when it is looked at was another run's
  // file, renamed meanwhile: the name is free again. Each such round means
  // another run has just finished, so many runs at once (or one slowed down,
  // as under valgrind) may take several; one that never gets the name is
  // told that other runs are writing it.
  constexpr int kTries = 64;
  int err = 0;
  for (int tries = 0; tries < kTries; ++tries) {
    err = MakeLive(slot);
    if (err != EEXIST) break;
    bool gone = false;
    DiagnoseExisting(&gone);
    if (!gone) return false;
  }
  if (err == EEXIST)
    return Refuse(
        Say({"Temporary file ", showntmp_, " already exists (another run is writing it)"}));
  if (err != 0)
    return Refuse(Say({"Cannot create temporary file ", showntmp_, " (", strerror(err), ")"}));
  held_ = dup(fd_);  // closing fd_ at the end reports errors; held_ keeps the lock
  if (held_ < 0) return Fail(Say({"Cannot create temporary file ", showntmp_}), errno);

  // A replaced file keeps its permission bits and, where the run may give
  // them, its owner and group.
  if (exists_ && !copy_) {
    if (st_.uid != geteuid() || st_.gid != getegid()) {
      int ignored = fchown(fd_, st_.uid, st_.gid);  // an owner we cannot give stays ours
      (void)ignored;
    }
    if (fchmod(fd_, st_.mode & kPermissionBits) != 0)
      return Fail(Say({"Cannot set the permissions of temporary file ", showntmp_}), errno);
  }
  if (copy_) {
    // A FIFO without a reader waits for one here, as any writer would.
    out_ = open(req_.output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (out_ < 0) return Fail(Say({"Cannot create output file ", shownout_}), errno);
    struct stat st;
    if (fstat(out_, &st) != 0) return Fail(Say({"Cannot create output file ", shownout_}), errno);
    if (!SameFile(st, st_.dev, st_.ino))
      return Fail(
          Say({"Cannot create output file ", shownout_, " (it changed while the run began)"}));
  }
  return true;
}

// The folders are still under the names they had when the run began: a
// rename into a folder moved meanwhile would put the file where nobody
// asked for it.
bool SafeReplacement::FoldersInPlace() {
  struct stat now, then;
  for (auto [name, dir] :
       {std::pair{&target_folder_, target_dir_}, std::pair{&temp_folder_, temp_dir_}}) {
    if (dir < 0) continue;
    if (stat(name->c_str(), &now) != 0 || fstat(dir, &then) != 0 || !SameFile(now, then))
      return false;
  }
  return true;
}

// The name `base` in the folder opened as `dir`, shown as messages show
// names: under the folder's name now, when it was moved.
std::string SafeReplacement::Where(int dir, const std::string& folder, const std::string& base) {
  const std::string now = FoldersInPlace() ? folder : WhereNow(dir, folder);
  return QuoteName(now == "." ? base : Say({now, "/", base}));
}

// Whether the output's name leads to this run's file and both folders are
// where they were: what a commit must have brought about.
bool SafeReplacement::InPlace(const LiveTemporaryFile& t) {
  return Leads(target_dir_, target_base_.c_str(), t.dev, t.ino) && FoldersInPlace();
}

// What the one step of the rename did.
enum class SafeReplacement::Swap {
  kDone,         // this run's file is the output; nothing else changed
  kNotOurs,      // the temporary name led to another file: all as it was
  kFolderMoved,  // a folder has another name now: all as it was
  kFailed,       // the rename failed (*err): all as it was
};
// A result other than kDone whose undo failed is not "all as it was":
// undo_err_ says why, and stuck_old_ where the old output is now ("" when
// there was none).

// The rename and its check, as one step: the exchange (or, without an old
// file, the rename that replaces nothing) is undone when the check fails,
// before anything is deleted. With the cleanup signals blocked.
SafeReplacement::Swap SafeReplacement::RenameOnto(const LiveTemporaryFile& t, int* err) {
  const char* tmp = temp_base_.c_str();
  const char* out = target_base_.c_str();
  auto wrong = [&] {
    return !Leads(target_dir_, out, t.dev, t.ino) ? Swap::kNotOurs : Swap::kFolderMoved;
  };
  // An output that appears, or goes, between two tries is met by the other
  // kind of rename; each change needs another process's rename, so a few
  // rounds settle it.
  for (int tries = 0; tries < 8; ++tries) {
    // The old file, locked shared while it is under the temporary name: a
    // run that meets it there then knows it is about to go. Only a regular
    // file is opened (a device may act on an open); without the lock only a
    // message of that other run may differ.
    struct stat was;
    int old = -1;
    if (fstatat(target_dir_, out, &was, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(was.st_mode)) {
      old = openat(target_dir_, out, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (old >= 0) flock(old, LOCK_SH | LOCK_NB);
    }
    auto release = [&old] {
      if (old >= 0) close(old);
      old = -1;
    };
    if (renamecall(temp_dir_, tmp, target_dir_, out, RENAME_EXCHANGE) == 0) {
      // The output's name holds what the temporary name held, and the
      // temporary name what the output's held.
      struct stat came;
      const bool folder =
          fstatat(temp_dir_, tmp, &came, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(came.st_mode);
      if (!folder && InPlace(t)) {
        // The image is the output; the old file goes, if the name still
        // leads to it. One that cannot go is said, and left.
        if (Leads(temp_dir_, tmp, came.st_dev, came.st_ino) && unlinkat(temp_dir_, tmp, 0) != 0 &&
            errno != ENOENT)
          *err = errno;
        release();
        return Swap::kDone;
      }
      // A folder in the output's place is refused as a plain rename would.
      const Swap why = folder ? Swap::kFailed : wrong();
      if (folder) *err = EISDIR;
      if (renamecall(target_dir_, out, temp_dir_, tmp, RENAME_EXCHANGE) != 0) {
        undo_err_ = errno;
        stuck_old_ = Where(temp_dir_, temp_folder_, temp_base_);
      }
      release();
      return why;
    }
    const int failed = errno;
    release();
    if (failed == EINVAL) return RenameThroughPrivateName(t, err);
    if (failed != ENOENT) {
      *err = failed;
      return Swap::kFailed;
    }
    // One of the names is missing: the output (not there yet, or gone), or
    // the temporary file.
    if (renamecall(temp_dir_, tmp, target_dir_, out, RENAME_NOREPLACE) == 0) {
      if (InPlace(t)) return Swap::kDone;
      const Swap why = wrong();
      if (renamecall(target_dir_, out, temp_dir_, tmp, RENAME_NOREPLACE) != 0) undo_err_ = errno;
      return why;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return Swap::kNotOurs;
    if (errno == EINVAL) return RenameThroughPrivateName(t, err);
    *err = errno;
    return Swap::kFailed;
  }
  *err = EBUSY;
  return Swap::kFailed;
}

// Where the file system takes no flags for a rename: this run's file gets a
// name that no other run makes (its process ID in it, made by a link that
// fails on a name that exists) and is renamed from there, so that it is
// this run's file that takes the output's name whatever happened to the
// temporary name. The old output gets a second name first, and comes back
// from it when a folder turns out moved.
SafeReplacement::Swap SafeReplacement::RenameThroughPrivateName(const LiveTemporaryFile& t,
                                                                  int* err) {
  static unsigned counter = 0;
  auto make_link = [](int fromdir, const char* from, int flags, int todir, std::string* name) {
    for (int tries = 0; tries < 16; ++tries) {
      char base[64];
      snprintf(base, sizeof base, ".rename-%ld-%u", (long)getpid(), ++counter);
      if (linkat(fromdir, from, todir, base, flags) == 0) {
        *name = base;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  };
  const char* out = target_base_.c_str();
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", held_);
  std::string mine, backup;
  if (make_link(AT_FDCWD, proc, AT_SYMLINK_FOLLOW, temp_dir_, &mine) != 0) {
    // No second name to be had (no /proc, no hard links here): the
    // temporary name is renamed after the check, the one gap left.
    if (!IsOurs(t)) return Swap::kNotOurs;
    if (!FoldersInPlace()) return Swap::kFolderMoved;
    if (renamecall(temp_dir_, temp_base_.c_str(), target_dir_, out, 0) != 0) {
      *err = errno;
      return Swap::kFailed;
    }
    return Swap::kDone;
  }
  const bool saved = make_link(target_dir_, out, 0, target_dir_, &backup) == 0;
  Swap result = Swap::kDone;
  if (renamecall(temp_dir_, mine.c_str(), target_dir_, out, 0) != 0) {
    *err = errno;
    unlinkat(temp_dir_, mine.c_str(), 0);
    result = Swap::kFailed;
  } else if (!InPlace(t)) {
    // Only a moved folder is undone; a file renamed onto the output after
    // this run's is another run's later result, and stays.
    result = Swap::kNotOurs;
    if (!FoldersInPlace()) {
      result = Swap::kFolderMoved;
      const bool back =
          saved ? renamecall(target_dir_, backup.c_str(), target_dir_, out, 0) == 0
                : renamecall(target_dir_, out, temp_dir_, mine.c_str(), 0) == 0 &&
                      unlinkat(temp_dir_, mine.c_str(), 0) == 0;
      if (!back) {
        undo_err_ = errno;
        if (saved) stuck_old_ = Where(target_dir_, target_folder_, backup);
      }
    }
  }
  if (saved && result != Swap::kFolderMoved) unlinkat(target_dir_, backup.c_str(), 0);
  // The temporary name leads to this run's file too: it goes with the commit.
  if (result == Swap::kDone && IsOurs(t)) unlinkat(temp_dir_, temp_base_.c_str(), 0);
  return result;
}

bool SafeReplacement::Commit(int64_t size) {
  if (slot_ < 0 || fd_ < 0)
    return Refuse(Say({"Cannot write temporary file ", showntmp_, " (", strerror(EBADF), ")"}));
  // A close reports what the file system could not store; the lock stays
  // with held_, the same open file, until the commit is over.
  int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) return Fail(Say({"Cannot close temporary file ", showntmp_}), errno);
  return copy_ ? CommitByCopy(size) : CommitByRename();
}

bool SafeReplacement::CommitByRename() {
  LiveTemporaryFile& t = livetemps[slot_];
  int err = 0;
  Swap done;
  {
    SignalGuard guard;
    done = RenameOnto(t, &err);
    // This run's file is the output: nothing of it is live any more.
    if (done == Swap::kDone) t.made = 0;
  }
  if (done == Swap::kDone) {
    slot_ = -1;
    close(held_);
    held_ = -1;
    if (err != 0) {
      message_ = Say({"Cannot delete temporary file ", showntmp_, " (", strerror(err),
                      "), which holds the file that output file ", shownout_, " replaced"});
      return false;
    }
    return true;
  }
  std::string why;
  switch (done) {
    case Swap::kNotOurs:
      why = Say({"temporary file ", showntmp_, " was removed or replaced during the run"});
      break;
    case Swap::kFolderMoved:
      why = "its folder was moved during the run";
      break;
    default: {
      why = strerror(err);
      // The kernel's sticky-folder rule, named where it is the reason.
      struct stat dir;
      if (err == EPERM && exists_ && fstat(target_dir_, &dir) == 0 && (dir.st_mode & S_ISVTX) &&
          st_.uid != geteuid() && dir.st_uid != geteuid())
        why = Say({why, "; it belongs to another user in a sticky folder"});
    }
  }
  if (undo_err_ != 0) {
    const char* reason = strerror(undo_err_);
    why = stuck_old_.empty()
              ? Say({why, "; this run's file could not be renamed back (", reason, ")"})
              : Say({why, "; the old file is now ", stuck_old_,
                     ", as it could not be renamed back (", reason, ")"});
  }
  // What is left under the temporary name is removed only if it is this
  // run's file (a moved folder); another run's stays.
  message_ = Abandon(Say({"Cannot replace output file ", shownout_, " (", why, ")"}));
  return false;
}

bool SafeReplacement::CommitByCopy(int64_t size) {
  LiveTemporaryFile& t = livetemps[slot_];
  // The finished file, from its first byte, copied into the device or FIFO.
  static unsigned char chunk[kCopyChunk];
  int64_t copied = 0;
  while (copied < size) {
    const size_t want = (size_t)std::min<int64_t>((int64_t)sizeof chunk, size - copied);
    ssize_t got = pread(held_, chunk, want, copied);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Say({"Cannot read back temporary file ", showntmp_}), errno);
    // The caller wrote `size` bytes; a temporary file that lost some would
    // hand over a file that lies about its contents.
    if (got == 0)
      return Fail(Say({"Cannot read back temporary file ", showntmp_, " (it is cut short)"}));
    if (!WriteAll(out_, chunk, (size_t)got))
      return Fail(Say({"Cannot write output file ", shownout_}), errno);
    copied += got;
  }
  int err;
  {
    SignalGuard guard;
    err = RemoveLive(t);
  }
  if (err != 0) return Fail(Say({"Cannot delete temporary file ", showntmp_}), err);
  slot_ = -1;
  close(held_);
  held_ = -1;
  const int closed = close(out_);
  out_ = -1;
  if (closed != 0) return Fail(Say({"Cannot close output file ", shownout_}), errno);
  return true;
}
