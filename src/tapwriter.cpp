// The TAP writer. A TAP image of version 0 is the 12-byte signature
// "C64-TAPE-RAW", the version byte 0, three reserved bytes, the data length
// as 32-bit little-endian, and then one byte per full wave: its length in
// units of 8 cycles of the 985248 Hz clock, 0 for 256 units or more.
//
// The length stands in front of the data, so the data is staged in a
// temporary file beside the output (the output name with the extension TMP)
// and copied behind the header once its length is known.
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

namespace {

constexpr mode_t kFileMode = 0660;

// What this run has created and not finished; read by the signal handler.
volatile sig_atomic_t tmpmade = 0;
volatile sig_atomic_t outmade = 0;

// SIGPIPE too: standard output may be a pipe whose reader has gone.
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void OnSignal(int sig) {
  RemovePartialFiles();
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallSignalHandlers() {
  // A file-size limit must show as a failed write, not end the run with the
  // temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// Blocks the cleanup signals while a file is created and marked as ours, so
// that an interrupt can never leave a file behind that it does not know of.
class SignalGuard {
 public:
  SignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalGuard() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

[[noreturn]] void Fail(const std::string& what, const std::string& name, int err) {
  if (tfh >= 0) close(tfh);
  if (ofh >= 0) close(ofh);
  tfh = ofh = -1;
  RemovePartialFiles();
  std::string msg = what + " " + name;
  if (err != 0) msg += std::string(" (") + strerror(err) + ")";
  Error(msg + "!");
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

bool SameFile(const struct stat& a, dev_t dev, ino_t ino) {
  return a.st_dev == dev && a.st_ino == ino;
}

void FlushToTemp(long count) {
  if (!WriteAll(tfh, buf, count)) Fail("Cannot write temporary file", ftmp, errno);
}

// Opens fout for writing: created when absent, emptied when present. It is
// opened without truncation so that its identity can be checked first: a
// link to the input or to the temporary file is refused untouched.
void OpenOutput() {
  struct stat st, tst;
  {
    // Non-blocking, so that the signals can stay blocked while the file is
    // created and marked as ours; only a FIFO without a reader would wait.
    SignalGuard guard;
    ofh = open(fout.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, kFileMode);
    if (ofh >= 0 && fstat(ofh, &st) == 0 && S_ISREG(st.st_mode) &&
        !SameFile(st, inpdev, inpino) &&
        !(fstat(tfh, &tst) == 0 && SameFile(st, tst.st_dev, tst.st_ino)))
      outmade = 1;
  }
  // A FIFO without a reader: wait for one, as any writer would. Nothing is
  // created here, so an interrupt while waiting leaves nothing behind.
  if (ofh < 0 && errno == ENXIO) ofh = open(fout.c_str(), O_WRONLY | O_CLOEXEC);
  if (ofh < 0) Fail("Cannot create output file", fout, errno);
  int fl = fcntl(ofh, F_GETFL);
  if (fl < 0 || fcntl(ofh, F_SETFL, fl & ~O_NONBLOCK) < 0 || fstat(ofh, &st) != 0)
    Fail("Cannot create output file", fout, errno);
  if (SameFile(st, inpdev, inpino)) Fail("Output file", fout + " is the input file", 0);
  if (fstat(tfh, &tst) == 0 && SameFile(st, tst.st_dev, tst.st_ino))
    Fail("Output file", fout + " is also the temporary file", 0);
  // Only a regular file is ours to empty and, should the run fail, to
  // remove; a device or a FIFO is written as it is.
  if (outmade && ftruncate(ofh, 0) != 0) Fail("Cannot create output file", fout, errno);
}

}  // namespace

void RemovePartialFiles() {
  if (tmpmade) unlink(ftmp.c_str());
  if (outmade) unlink(fout.c_str());
  tmpmade = 0;
  outmade = 0;
}

void WriteTAP() {
  struct stat st;

  ftmp = fout;
  ChangeFileExtension(ftmp, "TMP");

  // Refuse every name clash before any file is created: the last steps
  // would otherwise empty or delete a file this run did not make.
  if (stat(fout.c_str(), &st) == 0 && SameFile(st, inpdev, inpino))
    Error("Output file " + fout + " is the input file!");
  if (ftmp == fout) Error("Output file " + fout + " is also the temporary file name!");

  InstallSignalHandlers();
  {
    SignalGuard guard;
    tfh = open(ftmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (tfh < 0) {
      if (errno == EEXIST) Error("Temporary file " + ftmp + " already exists!");
      Fail("Cannot create temporary file", ftmp, errno);
    }
    tmpmade = 1;
  }
  OpenOutput();

  if (!WriteAll(ofh, tapbuf, sizeof tapbuf)) Fail("Cannot write output file", fout, errno);
  printf("Creating .TAP file ...\n");
  fflush(stdout);

  bufpos = 0;
  wlen = 0;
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
      FlushToTemp(kBufSize);
      bufpos = 0;
    }
  }
  if (bufpos > 0) FlushToTemp(bufpos);
  int closed = close(tfh);
  tfh = -1;
  if (closed != 0) Fail("Cannot close temporary file", ftmp, errno);

  PutLE32(buf, (uint32_t)wlen);
  if (!WriteAll(ofh, buf, 4)) Fail("Cannot write output file", fout, errno);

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
  if (copied != wlen) Fail("Cannot read back temporary file", ftmp + " (it is cut short)", 0);

  closed = close(tfh);
  tfh = -1;
  if (closed != 0) Fail("Cannot close temporary file", ftmp, errno);
  if (unlink(ftmp.c_str()) != 0) Fail("Cannot delete temporary file", ftmp, errno);
  tmpmade = 0;
  closed = close(ofh);
  ofh = -1;
  if (closed != 0) Fail("Cannot close output file", fout, errno);
  outmade = 0;
}
