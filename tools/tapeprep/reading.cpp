// Reading the recording: one open file, a pass at a time through a duplicate
// of its descriptor, the audio library's own words kept off the error
// stream, and the frames that the header states.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/cli.h"
#include "quotename.h"
#include "tapeprep.h"

namespace tapeprep {

namespace {

// The audio library, and the MP3 decoder beneath it, print warnings of
// their own on the error stream ("Warning: Xing stream size off ..."). While
// one of its calls runs, the error stream goes into a file of this
// process's; what lands there is folded into this tool's own lines.
class Hush {
 public:
  Hush() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    if (saved_ >= 0 && Sink() >= 0) dup2(Sink(), STDERR_FILENO);
  }
  ~Hush() {
    fflush(stderr);
    // Only the first line is ever shown: a file that makes the decoder
    // complain at every frame keeps no more than its first 4 KiB (the rest
    // lands past the end, in a hole that takes no memory).
    const int sink = Sink();
    if (sink >= 0 && lseek(sink, 0, SEEK_CUR) > kKept) {
      if (ftruncate(sink, kKept) == 0) lseek(sink, kKept, SEEK_SET);
    }
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  Hush(const Hush&) = delete;
  Hush& operator=(const Hush&) = delete;

  static int Sink() {
    static const int fd = memfd_create("tapeprep-library-said", MFD_CLOEXEC);
    return fd;
  }

 private:
  static constexpr off_t kKept = 4096;
  int saved_ = -1;
};

bool SameVersion(const struct stat& a, const struct stat& b) {
  auto same = [](const struct timespec& x, const struct timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.st_size == b.st_size && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         same(a.st_mtim, b.st_mtim) && same(a.st_ctim, b.st_ctim);
}

// libsndfile's reason for not opening a file, in words that fit a regular
// file: it says "possibly a pipe?" of any file it could not make sense of.
std::string Reason(const char* said) {
  std::string r = said != nullptr ? said : "";
  while (!r.empty() && (r.back() == '.' || r.back() == '\n')) r.pop_back();
  if (r.empty() || r.find("possibly a pipe") != std::string::npos || r.find("not a regular file") != std::string::npos)
    return "it is damaged, cut short, or no recording";
  return r;
}

std::string WithLibrary(std::string line) {
  const std::string said = LibrarySaid();
  if (!said.empty()) line += "; the decoder said: " + said;
  return line;
}

SNDFILE* OpenPass(int fd, SF_INFO* info) {
  const int dup_fd = dup(fd);
  if (dup_fd < 0) cli::Die(std::string("cannot read the recording again (") + strerror(errno) + ")");
  if (lseek(dup_fd, 0, SEEK_SET) != 0) {
    const int err = errno;
    close(dup_fd);
    cli::Die(std::string("cannot read the recording again (") + strerror(err) + ")");
  }
  Hush hush;
  SNDFILE* f = sf_open_fd(dup_fd, SFM_READ, info, SF_TRUE);
  if (f == nullptr) close(dup_fd);
  return f;
}

uint32_t LE(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint32_t BE(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::string LibrarySaid() {
  const int fd = Hush::Sink();
  if (fd < 0) return "";
  char buf[512];
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string line(buf, (size_t)n);
  line = line.substr(0, line.find('\n'));
  std::string out;
  for (char c : line) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

Input::Input(const std::string& path) : path_(path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) cli::Die("cannot open " + QuoteName(path) + " (" + strerror(errno) + ")");
  if (fstat(fd_, &opened_) != 0) cli::Die("cannot read " + QuoteName(path) + " (" + strerror(errno) + ")");
  if (S_ISDIR(opened_.st_mode)) cli::Die(QuoteName(path) + " is a folder, not a recording");
  if (!S_ISREG(opened_.st_mode)) cli::Die(QuoteName(path) + " is not a regular file");
  if (opened_.st_size == 0) cli::Die(QuoteName(path) + " is empty");
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  SF_INFO info{};
  SNDFILE* f = OpenPass(fd_, &info);
  if (f == nullptr)
    cli::Die(WithLibrary("cannot read " + QuoteName(path) + ": " + Reason(sf_strerror(nullptr))));
  {
    Hush hush;
    sf_close(f);
  }
  samplerate_ = info.samplerate;
  channels_ = info.channels;
  format_ = info.format;
  frames_ = std::max<int64_t>(0, info.frames);
  if (channels_ < 1 || samplerate_ < 1)
    cli::Die(QuoteName(path) + " states " + std::to_string(channels_) + " channels at " +
             std::to_string(samplerate_) + " Hz");
  if (channels_ > 64) cli::Die(QuoteName(path) + " states " + std::to_string(channels_) + " channels");
  stated_ = std::max(frames_, StatedFrames(fd_, format_, channels_));
}

Input::~Input() {
  if (fd_ >= 0) close(fd_);
}

void Input::CheckUnchanged() const {
  struct stat now;
  if (fstat(fd_, &now) != 0) cli::Die("cannot read " + QuoteName(path_) + " (" + strerror(errno) + ")");
  if (!SameVersion(opened_, now)) cli::Die("input file " + QuoteName(path_) + " changed while it was read");
  struct stat named;
  if (stat(path_.c_str(), &named) != 0 || !SameVersion(opened_, named))
    cli::Die("input file " + QuoteName(path_) + " changed while it was read");
}

Pass::Pass(const Input& in) : in_(in) {
  SF_INFO info{};
  SNDFILE* f = OpenPass(in.fd(), &info);
  if (f == nullptr)
    cli::Die(WithLibrary("cannot read " + QuoteName(in.path()) + ": " + Reason(sf_strerror(nullptr))));
  file_ = f;
  if (info.channels != in.channels() || info.samplerate != in.samplerate())
    cli::Die("input file " + QuoteName(in.path()) + " changed while it was read");
  const int sub = info.format & SF_FORMAT_SUBMASK;
  float_ = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
  buf_.resize((size_t)kReadFrames * (size_t)info.channels);
}

Pass::~Pass() {
  Hush hush;
  sf_close((SNDFILE*)file_);
}

int Pass::Next() {
  if (damaged_) return 0;
  SNDFILE* f = (SNDFILE*)file_;
  sf_count_t n;
  {
    Hush hush;
    n = sf_readf_float(f, buf_.data(), kReadFrames);
  }
  if (n < 0) n = 0;
  if (n == 0 && sf_error(f) != SF_ERR_NO_ERROR) {
    // What was read stands: the file breaks off here.
    if (read_ > 0) {
      damaged_ = true;
      return 0;
    }
    cli::Die(WithLibrary("cannot read " + QuoteName(in_.path()) + ": " + Reason(sf_strerror(f))));
  }
  // A float file may hold anything: beyond full scale is full scale, and
  // what is not a number is silence, so that every figure stays finite.
  if (float_)
    for (size_t i = 0; i < (size_t)n * (size_t)in_.channels(); ++i) {
      const float v = buf_[i];
      buf_[i] = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
    }
  read_ += n;
  return (int)n;
}

void Pass::SkipTo(int64_t at) {
  SNDFILE* f = (SNDFILE*)file_;
  sf_count_t got;
  {
    Hush hush;
    got = sf_seek(f, at, SEEK_SET);
  }
  if (got == at) {
    read_ = at;
    return;
  }
  // A stream that cannot seek is read up to there; the frames of the last
  // block past `at` are left out, which a stretch of seconds does not miss.
  while (read_ < at && Next() > 0) {
  }
}

std::string FormatName(int format) {
  SF_FORMAT_INFO fi{};
  fi.format = format;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) != 0 || fi.name == nullptr) {
    char b[32];
    snprintf(b, sizeof b, "format 0x%X", (unsigned)format);
    return b;
  }
  return fi.name;
}

// WAV (RIFF) and RF64: the "data" chunk's length over the block size from
// "fmt " (RF64's in "ds64"); AIFF and AIFF-C: the frame count in "COMM".
// W64 and the rest: libsndfile's count stands.
int64_t StatedFrames(int fd, int format, int channels) {
  const int major = format & SF_FORMAT_TYPEMASK;
  unsigned char h[4096];
  const ssize_t n = pread(fd, h, sizeof h, 0);
  if (n < 12) return -1;
  const size_t len = (size_t)n;
  if ((major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64) &&
      (memcmp(h, "RIFF", 4) == 0 || memcmp(h, "RF64", 4) == 0) && memcmp(h + 8, "WAVE", 4) == 0) {
    uint64_t ds64_data = 0;
    unsigned align = 0;
    for (size_t at = 12; at + 8 <= len;) {
      const uint32_t size = LE(h + at + 4, 4);
      if (memcmp(h + at, "ds64", 4) == 0 && at + 8 + 16 <= len)
        ds64_data = (uint64_t)LE(h + at + 16, 4) | (uint64_t)LE(h + at + 20, 4) << 32;
      if (memcmp(h + at, "fmt ", 4) == 0 && at + 8 + 14 <= len) align = LE(h + at + 20, 2);
      if (memcmp(h + at, "data", 4) == 0) {
        const uint64_t bytes = size == 0xFFFFFFFF && ds64_data ? ds64_data : size;
        if (align == 0) return -1;
        return (int64_t)std::min<uint64_t>(bytes / align, (uint64_t)INT64_MAX / 2);
      }
      at += 8 + (size_t)size + (size & 1);
    }
    return -1;
  }
  if (major == SF_FORMAT_AIFF && memcmp(h, "FORM", 4) == 0 &&
      (memcmp(h + 8, "AIFF", 4) == 0 || memcmp(h + 8, "AIFC", 4) == 0)) {
    for (size_t at = 12; at + 8 <= len;) {
      const uint32_t size = BE(h + at + 4, 4);
      if (memcmp(h + at, "COMM", 4) == 0 && at + 8 + 6 <= len) {
        if ((int)BE(h + at + 8, 2) != channels) return -1;
        return BE(h + at + 10, 4);
      }
      at += 8 + (size_t)size + (size & 1);
    }
  }
  return -1;
}

}  // namespace tapeprep
