/*
 * Writes an output under a temporary name and renames it over the real one, so a run that fails
 * midway leaves an earlier output as it was. The Output constructor creates the temporary file,
 * Write appends to it and Commit closes and renames it. Without a Commit that succeeds, the
 * destructor removes it. g_temp and g_pending tell the signal handler and RemoveTemporary which
 * file to delete, so they serve one Output at a time.
 */
#include "tapeprep_output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "vordaxil.h"  // ChangeFileExtension

namespace tapeprep {

namespace {

// The temporary file under way, for the signal handler, which may only call
// async-signal-safe functions: its name in a fixed buffer.
char g_temp[PATH_MAX];
volatile sig_atomic_t g_pending = 0;
std::string g_left;  // what the last failed removal left behind

const int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2};

void OnSignal(int sig) {
  if (g_pending) unlink(g_temp);
  g_pending = 0;
  // With the default action back, the raised signal stays blocked until this handler returns, then
  // ends the run with the status its parent expects.
  signal(sig, SIG_DFL);
  raise(sig);
}

void Catch() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigfillset(&sa.sa_mask);
  for (int s : kSignals) {
    struct sigaction old {};
    // A signal ignored by whoever started the run stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &sa, nullptr);
  }
}

// Holds the signals above while the temporary file's name and its existence
// change together.
class Held {
 public:
  // Signals that arrive meanwhile stay pending until the destructor restores the former mask, also
  // when an exception leaves the scope.
  Held() {
    sigset_t all;
    sigemptyset(&all);
    for (int s : kSignals) sigaddset(&all, s);
    sigprocmask(SIG_BLOCK, &all, &old_);
  }
  ~Held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

[[noreturn]] void Fail(const std::string& what, const std::string& name, int err) {
  throw std::runtime_error(what + " " + name + " (" + strerror(err) + ")");
}

}  // namespace

void RefuseInputAsOutput(const std::string& in, const std::string& out) {
  struct stat si, so;
  if (stat(out.c_str(), &so) != 0) return;
  if (S_ISDIR(so.st_mode)) throw std::runtime_error("the output " + out + " is a folder");
  // Device and inode are compared, not names, so a link or another spelling of the input's path is
  // caught too.
  if (stat(in.c_str(), &si) == 0 && si.st_dev == so.st_dev && si.st_ino == so.st_ino)
    throw std::runtime_error("the output " + out + " is the input: name another output");
}

Output::Output(const std::string& path) : path_(path), temp_(path) {
  ChangeFileExtension(temp_, "TMP");
  if (temp_ == path_)
    throw std::runtime_error("the output " + path_ + " has the temporary file's name: name another output");
  // The terminating zero needs room as well: with a PATH_MAX of 4096, 4095 bytes is the longest
  // name.
  if (temp_.size() >= sizeof g_temp) throw std::runtime_error("the output's name " + path_ + " is too long");
  Catch();
  Held held;
  // O_EXCL makes this fail if the name exists, so another file is not overwritten.
  fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    if (errno == EEXIST)
      throw std::runtime_error("temporary file " + temp_ +
                               " already exists (left by a run that was killed?): delete it and run again");
    Fail("cannot create temporary file", temp_, errno);
  }
  memcpy(g_temp, temp_.c_str(), temp_.size() + 1);
  g_pending = 1;
  // A replaced output keeps its permission bits.
  struct stat st;
  if (stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd_, st.st_mode & 07777) != 0)
    Fail("cannot set the permissions of temporary file", temp_, errno);
}

Output::~Output() {
  if (fd_ >= 0) close(fd_);
  if (g_pending) RemoveTemporary();
}

void Output::Write(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno, so it is reported as a full disk.
    if (n <= 0) Fail("cannot write temporary file", temp_, n < 0 ? errno : ENOSPC);
    p += n;
    left -= (size_t)n;
  }
}

void Output::Commit() {
  const int fd = fd_;
  // Cleared before close, so the destructor won't close the descriptor again if this throws.
  fd_ = -1;
  if (close(fd) != 0) Fail("cannot close temporary file", temp_, errno);
  Held held;
  if (rename(temp_.c_str(), path_.c_str()) != 0) Fail("cannot replace output file", path_, errno);
  g_pending = 0;
}

std::string RemoveTemporary() {
  if (g_pending) {
    Held held;
    // A file that is already gone counts as removed.
    if (unlink(g_temp) != 0 && errno != ENOENT)
      g_left = std::string("; temporary file ") + g_temp + " is left behind (" + strerror(errno) + ")";
    g_pending = 0;
  }
  std::string left = g_left;
  g_left.clear();
  return left;
}

}  // namespace tapeprep
