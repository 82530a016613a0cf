// The VOC reader. A Creative Voice File is a 26-byte header followed by
// blocks of a 1-byte type and a 24-bit little-endian body length. The samples
// of every sound block are taken back to back, as 8-bit unsigned mono
// whatever the block's packing or format fields say, at the rate of the first
// sound block: LoadVOC loads them into one buffer; WalkVOC notes where they
// lie, for the stream to read.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vordaxil.h"

char* raw = nullptr;
int32_t rawlen = 0;
int32_t rate = 0;
int32_t silence = 0;
dev_t inpdev = 0;
ino_t inpino = 0;
int inperr = 0;
VocWalk walk;

namespace {

// Keeps the reason of the first read error of the load for the message, and
// passes `result` on.
int KeepReadError(int result) {
  if (inperr == 0) inperr = errno;
  return result;
}

constexpr char kVocSignature[] = "Creative Voice File";
constexpr int kSignatureLen = 19;
constexpr int kHeaderRest = 7;       // 0x1A, first-block offset, version, check word
constexpr int kBlockHeader = 4;      // type and 24-bit length
constexpr int kSoundFields = 2;      // type 1: time constant, packing
constexpr int kSoundNewFields = 12;  // type 9: rate, bits, channels, format, reserved
constexpr int kExtendedFields = 4;   // type 8: 16-bit time constant, packing, mode
constexpr int kLastKnownType = kVocSoundDataNew;
constexpr off_t kLengthWrap = off_t{1} << 24;  // what a 24-bit block length cannot say

// Sample formats as the blocks state them. Everything is loaded as 8-bit
// unsigned mono all the same; these only decide the warnings.
constexpr unsigned char kPacking8Bit = 0;       // type 1 and type 8 packing
constexpr unsigned char kModeStereo = 1;        // type 8 mode
constexpr unsigned kFormat8BitUnsigned = 0x0000;  // type 9 format codes
constexpr unsigned kFormat16BitSigned = 0x0004;
constexpr unsigned kBits8 = 8;
constexpr unsigned kMono = 1;

// A sound block with samples states its rate (a continuation has none): the
// first sets the recording's, a later one that differs is noted. A type-8
// block sets the format of the sound block behind it. Blocks without samples
// change nothing the TAP holds and are not noted.
void NoticeSamples(std::optional<int32_t> stated = std::nullopt) {
  VocTally& t = walk.tally;
  t.compressed |= walk.extended_compressed;
  t.stereo |= walk.extended_stereo;
  walk.extended_compressed = walk.extended_stereo = false;
  if (!stated) return;
  const int32_t r = *stated;
  if (!walk.first_rate_seen) {
    walk.first_rate_seen = true;
    walk.first_rate = r;
    return;
  }
  if (r == walk.first_rate) return;
  for (int i = 0; i < t.nrates; ++i)
    if (t.rates[i] == r) return;
  if (t.nrates < VocTally::kRatesNamed)
    t.rates[t.nrates++] = r;
  else
    t.more_rates = true;
}

void NoticeFormat9(const unsigned char* fields) {
  VocTally& t = walk.tally;
  const unsigned bits = fields[0];
  const unsigned channels = fields[1];
  const unsigned format = GetLE(fields + 2, 2);
  if (format != kFormat8BitUnsigned && format != kFormat16BitSigned)
    t.compressed = true;
  else if (format == kFormat16BitSigned || bits == 16)
    t.wide = true;
  else if (bits != kBits8 && t.odd_bits == 0)
    t.odd_bits = bits;
  if (channels == 2)
    t.stereo = true;
  else if (channels != kMono && t.channels == 0)
    t.channels = channels;
}

// A field read: the outcome for the walk, or kFieldRead / kFieldPart when
// the field was read. A field that the end of the file cuts short counts as
// read; the bytes it lacks stay 0, and the recording is noted as cut short
// unless the file may end there.
constexpr int kFieldRead = -1;
constexpr int kFieldPart = -2;

int ReadField(int fh, unsigned char* dst, int count, bool may_end = false) {
  memset(dst, 0, (size_t)count);
  long r = ReadFull(fh, dst, count);
  if (r < 0) return kWalkReadError;
  walk.pos += r;
  if (r < count && !may_end) walk.tally.cut_short = true;
  if (r == 0) return kWalkEnded;
  return r < count ? kFieldPart : kFieldRead;
}

// Reads `count` bytes at `at` without moving the walk: true when all are there.
bool Peek(int fh, off_t at, unsigned char* dst, size_t count) {
  return at >= 0 && pread(fh, dst, count, at) == (ssize_t)count;
}

// Whether the bytes from `from` on read as a sequence of well-formed blocks
// that ends exactly at the end of the file or at a terminator there.
bool ReadsAsBlocks(int fh, off_t from) {
  off_t pos = from;
  while (pos < walk.size) {
    unsigned char h[kBlockHeader];
    if (!Peek(fh, pos, h, 1)) return false;
    if (h[0] == kVocTerminator) return walk.size - pos <= kBlockHeader;
    if (h[0] > kLastKnownType || !Peek(fh, pos, h, kBlockHeader)) return false;
    const uint32_t blen = GetLE(h + 1, 3);
    if ((h[0] == kVocSoundData && blen < kSoundFields) ||
        (h[0] == kVocSoundDataNew && blen < kSoundNewFields))
      return false;
    pos += kBlockHeader + (off_t)blen;
  }
  return pos == walk.size;
}

// A sound block longer than 16 MiB cannot state its length: writers that
// keep such a recording in one block let the length wrap, and what follows
// the stated length is samples, not blocks. Such a block's stated end plus a
// whole number of 16 MiB is the end of the file or a terminator there, and
// what follows its stated end is no sequence of blocks. The stated length
// may even be shorter than the block's own fields (a block of 2^24 - 1
// samples and 12 field bytes says 11). `fields` is the count of field bytes
// in front of the samples. The bytes of samples beyond what the stated
// length leaves to the loading, or 0.
off_t WrappedBy(int fh, off_t header, uint32_t blen, uint32_t fields) {
  const off_t stated_end = header + kBlockHeader + (off_t)blen;
  if (walk.size - stated_end < kLengthWrap) return 0;
  // Only the last whole 16 MiB step can land on the end or a terminator
  // in the last bytes of the file.
  const off_t rest = (walk.size - stated_end) % kLengthWrap;
  const off_t end = walk.size - rest;
  unsigned char t;
  if (rest > kBlockHeader || (rest > 0 && !(Peek(fh, end, &t, 1) && t == kVocTerminator))) return 0;
  if (ReadsAsBlocks(fh, stated_end)) return 0;
  const off_t samples_from = std::max(stated_end, header + kBlockHeader + (off_t)fields);
  return end - samples_from;
}

// Called for a type-1 or type-9 block before its fields are read; a block
// after the first wrapped one is never reached.
off_t WrapOf(int fh, off_t header, uint32_t blen, uint32_t fields) {
  return walk.lost != 0 ? 0 : WrappedBy(fh, header, blen, fields);
}

// Called once the wrapped block's fields are read and noticed.
void NoticeWrap(off_t header, uint32_t blen, off_t lost) {
  walk.lost = lost;
  walk.wrap_end = header + kBlockHeader + (off_t)blen;
}

// The warnings after loading, one line for each kind of trouble found.
void PrintWarnings() {
  const VocTally& t = walk.tally;
  std::string formats;
  auto name = [&formats](const std::string& what) { formats += (formats.empty() ? "" : " ") + what; };
  if (t.wide) name("16-bit");
  if (t.odd_bits != 0) name(std::to_string(t.odd_bits) + "-bit");
  if (t.compressed) name("compressed");
  if (t.stereo) name("stereo");
  if (t.channels != 0) name(std::to_string(t.channels) + "-channel");
  if (!formats.empty())
    printf("-- Warning: %s samples in file (read as 8-bit unsigned mono: the TAP will not load) !\n",
           formats.c_str());
  if (t.nrates > 0) {
    std::string rates;
    for (int i = 0; i < t.nrates; ++i) {
      if (i > 0) rates += (i + 1 == t.nrates && !t.more_rates) ? " and " : ", ";
      rates += std::to_string(t.rates[i]);
    }
    rates += t.more_rates ? " Hz and others" : " Hz";
    printf("-- Warning: Sound blocks at %s after the first at %d Hz (all read at %d Hz: their "
           "waves are mistimed) !\n",
           rates.c_str(), walk.first_rate, walk.first_rate);
  }
  if (t.cut_short) printf("-- Warning: File ends inside a block (the recording is cut short) !\n");
  if (walk.lost != 0)
    printf("-- Warning: Sound block length wrapped at 16 MiB (%lld bytes of samples not loaded: "
           "write the recording again with ffmpeg -i IN.wav -ac 1 -c:a pcm_u8 OUT.voc, or any "
           "writer that goes on in type-2 blocks) !\n",
           (long long)walk.lost);
  if (t.unknown != 0)
    printf("-- Warning: %ld %s of unknown type in file (skipped: the TAP lacks what %s) !\n",
           t.unknown, t.unknown == 1 ? "block" : "blocks", t.unknown == 1 ? "it holds" : "they hold");
}

// Passes over a block's body by seeking; a skip past the end of the file
// shows at the next header read.
int SkipBody(int fh, uint32_t blen) {
  if (walk.pos + (off_t)blen > walk.size) walk.tally.cut_short = true;
  if (blen != 0 && lseek(fh, (off_t)blen, SEEK_CUR) < 0) return KeepReadError(kWalkReadError);
  walk.pos += blen;
  return -1;
}

// The recording's block, of the whole file's size. A large one is aligned
// to 2 MiB and advised for transparent huge pages: filling 4 KiB pages one
// fault at a time costs more than reading the file. Only whole huge pages
// are advised, so that the block never takes more memory than its size
// rounded to 4 KiB. Released with free, as any other block.
char* AllocateRecording(int32_t flen) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (flen <= 0) return nullptr;  // a request of zero bytes gives no block
  if ((size_t)flen < 2 * kHugePage) return static_cast<char*>(malloc((size_t)flen));
  void* block = nullptr;
  if (posix_memalign(&block, kHugePage, (size_t)flen) != 0) return nullptr;
  // Only advice: where the kernel has no huge pages the block works as well.
  (void)madvise(block, (size_t)flen / kHugePage * kHugePage, MADV_HUGEPAGE);
  return static_cast<char*>(block);
}

// Whether the open input differs from what fstat gave when it was opened.
// 0 when it is the same, else the load's result.
int ChangedSinceOpened(int fh, const struct stat& then) {
  struct stat now;
  if (fstat(fh, &now) != 0) return KeepReadError(kLoadReadError);
  return SameVersion(then, now) ? 0 : kLoadChanged;
}

}  // namespace

bool SameVersion(const struct stat& then, const struct stat& now) {
  auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return now.st_size == then.st_size && same(now.st_mtim, then.st_mtim) &&
         same(now.st_ctim, then.st_ctim);
}

long ReadFull(int fh, void* dst, long count) {
  long got = 0;
  while (got < count) {
    ssize_t r = read(fh, static_cast<char*>(dst) + got, (size_t)(count - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return KeepReadError(-1);
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

int ReadVOCType(int fh, int* blocklen, int* f) {
  unsigned char b;
  unsigned char buff[256];
  int r;
  off_t wrap;  // samples beyond the stated length of a wrapped block
  for (;;) {
    const off_t at = walk.pos;
    // Behind a wrapped block's stated end lie its own samples.
    if (walk.lost != 0 && at >= walk.wrap_end) return kWalkEnded;
    if ((r = ReadField(fh, &b, 1, true)) >= 0) return r;
    // A terminator without its length bytes, as some writers leave it, ends
    // the file cleanly.
    if ((r = ReadField(fh, buff, 3, b == kVocTerminator)) >= 0) return r;
    uint32_t blen = GetLE(buff, 3);
    *blocklen = (int)blen;

    switch (b) {
      case kVocTerminator:
        *blocklen = 0;
        return kWalkStopped;

      case kVocSoundData:
        wrap = WrapOf(fh, at, blen, kSoundFields);
        // A body too short for its two fields holds no samples; treat it
        // like the end of the file rather than a negative count.
        if (blen < kSoundFields && wrap == 0) return kWalkEnded;
        if ((r = ReadField(fh, buff, 1)) >= 0) return r;
        *f = 1000000 / (256 - buff[0]);
        if ((r = ReadField(fh, buff + 1, 1)) >= 0) return r;
        *blocklen = blen > kSoundFields ? (int)(blen - kSoundFields) : 0;
        // The packing code does not change how the samples are read.
        if (r == kFieldRead && (*blocklen > 0 || wrap != 0)) {
          NoticeSamples(*f);
          if (buff[1] != kPacking8Bit) walk.tally.compressed = true;
          if (wrap != 0) NoticeWrap(at, blen, wrap);
        }
        return kWalkStopped;

      case kVocSoundContinue:
        if (blen > 0) NoticeSamples();
        return kWalkStopped;

      case kVocSoundDataNew:
        wrap = WrapOf(fh, at, blen, kSoundNewFields);
        if (blen < kSoundNewFields && wrap == 0) return kWalkEnded;
        if ((r = ReadField(fh, buff, 4)) >= 0) return r;
        // A rate cut short is the file's end: the read of the fields behind
        // it finds nothing and ends the walk.
        *f = (int32_t)GetLE(buff, 4);
        // Bits per sample, channels and format do not change how the samples
        // are read: they are taken as 8-bit unsigned mono whatever they say.
        if ((r = ReadField(fh, buff + 4, 8)) >= 0) return r;
        *blocklen = blen > kSoundNewFields ? (int)(blen - kSoundNewFields) : 0;
        if (r == kFieldRead && (*blocklen > 0 || wrap != 0)) {
          NoticeSamples(*f);
          NoticeFormat9(buff + 4);
          if (wrap != 0) NoticeWrap(at, blen, wrap);
        }
        return kWalkStopped;

      case kVocExtended:
        // Skipped like the other blocks; its fields are only looked at.
        walk.extended_compressed = walk.extended_stereo = false;
        if (blen >= kExtendedFields && Peek(fh, walk.pos, buff, kExtendedFields)) {
          walk.extended_compressed = buff[2] != kPacking8Bit;
          walk.extended_stereo = buff[3] == kModeStereo;
        }
        if ((r = SkipBody(fh, blen)) >= 0) return r;
        break;

      case kVocSilence:
        silence = 1;
        if ((r = SkipBody(fh, blen)) >= 0) return r;
        break;

      default:
        if (b > kLastKnownType) ++walk.tally.unknown;
        if ((r = SkipBody(fh, blen)) >= 0) return r;
        break;
    }
  }
}

namespace {

// Opens the recording: a regular file of at most INT32_MAX bytes, whose
// identity the writer guards. kLoadOk with `fh` open and `st` its status, or
// the result for the run, with nothing left open. The walk is set to its start.
int OpenRecording(const char* filename, int* fh, struct stat* st) {
  // Refuse anything but a regular file before opening it: opening a FIFO
  // would block, and opening a tape or other device may act on it.
  if (stat(filename, st) != 0) return kLoadCannotOpen;
  if (!S_ISREG(st->st_mode)) return kLoadNotRegular;
  *fh = open(filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (*fh < 0) return kLoadCannotOpen;
  int result = kLoadOk;
  if (fstat(*fh, st) != 0 || !S_ISREG(st->st_mode))
    result = kLoadNotRegular;
  else if (st->st_size > INT32_MAX)
    result = kLoadTooLarge;
  if (result != kLoadOk) {
    close(*fh);
    return result;
  }
  inpdev = st->st_dev;
  inpino = st->st_ino;
  inperr = 0;
  walk = VocWalk{};
  walk.size = st->st_size;
  return kLoadOk;
}

// Checks the signature, passes over the rest of the header and walks to the
// first sound block, which sets `rate` and `blocklen`; then prints the rate
// and the file's size. kLoadOk, or the result for the run.
int ReadHeader(int fh, int32_t flen, int* blocklen) {
  char vbuf[256];
  long got = ReadFull(fh, vbuf, kSignatureLen);
  if (got < 0) return kLoadReadError;
  if (got < kSignatureLen || memcmp(vbuf, kVocSignature, kSignatureLen) != 0) return kLoadCorrupt;
  // The rest of the header is not examined, and the first block is read at
  // offset 26 whatever its offset field says: many writers get it wrong.
  long rest = ReadFull(fh, vbuf, kHeaderRest);
  if (rest < 0) return kLoadReadError;
  walk.pos = kSignatureLen + rest;

  const int ee = ReadVOCType(fh, blocklen, &rate);
  if (ee != kWalkStopped) return ee == kWalkReadError ? kLoadReadError : kLoadCorrupt;

  printf("\nSampling Rate: %5i Hz\n", rate);
  printf("Loading File (%d bytes) ...\n", flen);
  return kLoadOk;
}

// After the last block: refuses samples at a rate the conversion cannot
// divide by (a first block that is a continuation, or a stated rate of 0,
// negative or too large); else prints the warnings and the count of `p`
// samples, which becomes rawlen.
int EndLoading(int32_t p) {
  if (p > 0 && (rate < 1 || rate > kMaxRate)) return kLoadCorrupt;
  if (silence) printf("-- Warning: Silence blocks in file (Pauses will be wrong) !\n");
  PrintWarnings();
  printf("Actual RAW size of file in memory: %d bytes\n", p);
  rawlen = p;
  return kLoadOk;
}

}  // namespace

int LoadVOC(const char* filename) {
  int32_t p = 0;
  int ee = 0;
  int blocklen = 0;
  int idummy = 0;
  int fh;
  struct stat st;

  if (int r = OpenRecording(filename, &fh, &st)) return r;
  const int32_t flen = (int32_t)st.st_size;
  raw = AllocateRecording(flen);
  if (raw == nullptr) {
    close(fh);
    return kLoadNoMemory;
  }
  if (int r = ReadHeader(fh, flen, &blocklen)) {
    close(fh);
    return r;
  }

  bool readerror = false;
  while (blocklen != 0 && ee == kWalkStopped) {
    // Every sample is a distinct byte of the file, so the clamp only bites
    // on a file that grew while it was read.
    long want = blocklen < flen - p ? blocklen : flen - p;
    long plen = ReadFull(fh, raw + p, want);
    if (plen < 0) {
      readerror = true;
      break;
    }
    p += (int32_t)plen;
    walk.pos += plen;
    // A file cut short inside the samples gives the samples that are there.
    if (plen < blocklen) walk.tally.cut_short = true;
    ee = ReadVOCType(fh, &blocklen, &idummy);
  }
  // Every sample is read: a file that was cut, grown or written meanwhile
  // gave samples of no one version of it, and a read that failed may be
  // the first sign of that.
  int result = ChangedSinceOpened(fh, st);
  if (result == kLoadOk && (readerror || ee == kWalkReadError)) result = kLoadReadError;
  close(fh);
  return result != kLoadOk ? result : EndLoading(p);
}

int WalkVOC(const char* filename) {
  int32_t p = 0;
  int ee = 0;
  int blocklen = 0;
  int idummy = 0;
  int fh;
  struct stat st;

  if (int r = OpenRecording(filename, &fh, &st)) return r;
  const int32_t flen = (int32_t)st.st_size;
  // The stream's buffer stands where LoadVOC allocates the recording's, so
  // that a run without memory for it stops at the same point. From here on
  // the stream holds the file.
  if (flen <= 0) {  // an empty file: LoadVOC obtains no block for it either
    close(fh);
    return kLoadNoMemory;
  }
  if (!BeginStream(fh)) return kLoadNoMemory;
  auto refuse = [](int result) {
    EndStream();
    return result;
  };
  if (int r = ReadHeader(fh, flen, &blocklen)) return refuse(r);

  while (blocklen != 0 && ee == kWalkStopped) {
    // The samples that LoadVOC's read would give: those the file holds.
    // (Its clamp to flen - p never bites here: the walk is always at least
    // the 26 header bytes ahead of the samples counted.)
    const long plen = std::max<long>(0, std::min<long>(blocklen, walk.size - walk.pos));
    if (plen > 0) {
      if (!StreamSamples(walk.pos, (int32_t)plen)) return refuse(kLoadNoMemory);
      if (lseek(fh, plen, SEEK_CUR) < 0) return refuse(KeepReadError(kLoadReadError));
    }
    p += (int32_t)plen;
    walk.pos += plen;
    if (plen < blocklen) walk.tally.cut_short = true;
    ee = ReadVOCType(fh, &blocklen, &idummy);
  }
  if (ee == kWalkReadError) return refuse(kLoadReadError);
  if (int r = EndLoading(p)) return refuse(r);
  return kLoadOk;
}
