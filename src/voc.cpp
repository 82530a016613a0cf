// The VOC reader. A Creative Voice File is a 26-byte header followed by
// blocks of a 1-byte type and a 24-bit little-endian body length. The samples
// of every sound block are loaded back to back into one buffer, taken as
// 8-bit unsigned mono whatever the block's packing or format fields say, at
// the rate of the first sound block.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vordaxil.h"

char* raw = nullptr;
int32_t rawlen = 0;
int32_t rate = 0;
int32_t silence = 0;
dev_t inpdev = 0;
ino_t inpino = 0;

namespace {

constexpr char kVocSignature[] = "Creative Voice File";
constexpr int kSignatureLen = 19;
constexpr int kHeaderRest = 7;       // 0x1A, first-block offset, version, check word
constexpr int kSoundFields = 2;      // type 1: time constant, packing
constexpr int kSoundNewFields = 12;  // type 9: rate, bits, channels, format, reserved

// A field read: the outcome for the walk, or -1 when the field was read.
// A field that the end of the file cuts short counts as read; the bytes it
// lacks stay 0.
int ReadField(int fh, unsigned char* dst, int count) {
  memset(dst, 0, (size_t)count);
  long r = ReadFull(fh, dst, count);
  if (r < 0) return kWalkReadError;
  if (r == 0) return kWalkEnded;
  return -1;
}

}  // namespace

long ReadFull(int fh, void* dst, long count) {
  long got = 0;
  while (got < count) {
    ssize_t r = read(fh, static_cast<char*>(dst) + got, (size_t)(count - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

int ReadVOCType(int fh, int* len, int* f) {
  unsigned char b;
  unsigned char buff[256];
  int r;
  for (;;) {
    if ((r = ReadField(fh, &b, 1)) >= 0) return r;
    if ((r = ReadField(fh, buff, 3)) >= 0) return r;
    uint32_t blen = GetLE24(buff);
    *len = (int)blen;

    switch (b) {
      case kVocTerminator:
        *len = 0;
        return kWalkStopped;

      case kVocSoundData:
        // A body too short for its two fields holds no samples; treat it
        // like the end of the file rather than a negative count.
        if (blen < kSoundFields) return kWalkEnded;
        if ((r = ReadField(fh, buff, 1)) >= 0) return r;
        *f = 1000000 / (256 - buff[0]);
        if ((r = ReadField(fh, buff, 1)) >= 0) return r;  // packing: not examined
        *len = (int)(blen - kSoundFields);
        return kWalkStopped;

      case kVocSoundContinue:
        return kWalkStopped;

      case kVocSoundDataNew:
        if (blen < kSoundNewFields) return kWalkEnded;
        if ((r = ReadField(fh, buff, 4)) >= 0) return r;
        *f = (int32_t)GetLE32(buff);
        // Bits per sample, channels and format are not examined: the samples
        // are taken as 8-bit unsigned mono whatever they say.
        if ((r = ReadField(fh, buff, 8)) >= 0) return r;
        *len = (int)(blen - kSoundNewFields);
        return kWalkStopped;

      case kVocSilence:
        silence = 1;
        [[fallthrough]];
      default:
        // A skip past the end of the file shows at the next header read.
        if (blen != 0 && lseek(fh, (off_t)blen, SEEK_CUR) < 0) return kWalkReadError;
        break;
    }
  }
}

int LoadVOC(const char* filename) {
  int32_t p = 0;
  int ee = 0;
  int len = 0;
  int idummy = 0;
  int32_t flen;
  char vbuf[256];
  struct stat st;

  // Refuse anything but a regular file before opening it: opening a FIFO
  // would block, and opening a tape or other device may act on it.
  if (stat(filename, &st) != 0) return kLoadCannotOpen;
  if (!S_ISREG(st.st_mode)) return kLoadNotRegular;
  int fh = open(filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fh < 0) return kLoadCannotOpen;
  if (fstat(fh, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fh);
    return kLoadNotRegular;
  }
  if (st.st_size > INT32_MAX) {
    close(fh);
    return kLoadTooLarge;
  }
  flen = (int32_t)st.st_size;
  inpdev = st.st_dev;
  inpino = st.st_ino;

  raw = flen > 0 ? static_cast<char*>(malloc((size_t)flen)) : nullptr;
  if (raw == nullptr) {
    close(fh);
    return kLoadNoMemory;
  }

  long got = ReadFull(fh, vbuf, kSignatureLen);
  if (got < 0) {
    close(fh);
    return kLoadReadError;
  }
  if (got < kSignatureLen || memcmp(vbuf, kVocSignature, kSignatureLen) != 0) {
    close(fh);
    return kLoadCorrupt;
  }
  // The rest of the header is not examined, and the first block is read at
  // offset 26 whatever its offset field says: many writers get it wrong.
  if (ReadFull(fh, vbuf, kHeaderRest) < 0) {
    close(fh);
    return kLoadReadError;
  }

  ee = ReadVOCType(fh, &len, &rate);
  if (ee != kWalkStopped) {
    close(fh);
    return ee == kWalkReadError ? kLoadReadError : kLoadCorrupt;
  }

  printf("\nSampling Rate: %5i Hz\n", rate);
  printf("Loading File (%d bytes) ...\n", flen);

  while (len != 0 && ee == kWalkStopped) {
    // Every sample is a distinct byte of the file, so the clamp only bites
    // on a file that grew while it was read.
    long want = len < flen - p ? len : flen - p;
    long plen = ReadFull(fh, raw + p, want);
    if (plen < 0) {
      close(fh);
      return kLoadReadError;
    }
    p += (int32_t)plen;
    ee = ReadVOCType(fh, &len, &idummy);
  }
  if (ee == kWalkReadError) {
    close(fh);
    return kLoadReadError;
  }
  close(fh);

  // Samples at a rate the conversion cannot divide by: a first block that is
  // a continuation, or a stated rate of 0, negative or too large.
  if (p > 0 && (rate < 1 || rate > kMaxRate)) return kLoadCorrupt;

  if (silence) printf("-- Warning: Silence blocks in file (Pauses will be wrong) !\n");
  printf("Actual RAW size of file in memory: %d bytes\n", p);
  rawlen = p;
  return kLoadOk;
}
