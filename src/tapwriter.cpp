// The TAP writer. A TAP image of version 0 is the 12-byte signature
// "C64-TAPE-RAW", the version byte 0, three reserved bytes, the data length
// as 32-bit little-endian, and then one byte per full wave: its length in
// units of 8 cycles of the 985248 Hz clock, 0 for 256 units or more.
//
// The whole image is built in a temporary file beside the output (the
// output name with the extension TMP): header, a length field filled in
// once the length is known, then the data. The safe replacement (replace.h)
// owns that file's life: only a complete image reaches the output's name,
// in one rename, or is copied into a device or FIFO.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "quotename.h"
#include "replace.h"
#include "vordaxil.h"

const unsigned char tapbuf[16] = {'C', '6', '4', '-', 'T', 'A', 'P', 'E',
                                  '-', 'R', 'A', 'W', 0,   0,   0,   0};
unsigned char buf[kBufSize];
int32_t bufpos = 0;
int32_t wlen = 0;
int32_t len = 0;
int tfh = -1;

namespace {

constexpr off_t kLengthOffset = sizeof tapbuf;  // the length field follows the header
constexpr int kLengthBytes = 4;
constexpr size_t kSignatureBytes = 12;          // "C64-TAPE-RAW", how every image begins
static_assert(kLengthOffset + kLengthBytes == kTapDataOffset);

// The data bytes of either conversion, in order behind the header.
int PutData(const unsigned char* p, int32_t count) { return WriteAll(tfh, p, (size_t)count) ? 0 : errno; }

}  // namespace

int ConvertReference(DataSink sink) {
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
      if (int err = sink(buf, kBufSize)) return err;
      bufpos = 0;
    }
  }
  if (bufpos > 0) return sink(buf, bufpos);
  return 0;
}

void WriteTAP() {
  ftmp = fout;
  ChangeFileExtension(ftmp, "TMP");

  // What has been printed must be out before any file is made, wherever
  // standard output leads.
  fflush(stdout);
  SafeReplacement out;
  ReplaceRequest request;
  request.output = fout;
  request.temporary = ftmp;
  request.guard_input = true;
  request.input = {inpdev, inpino};
  request.signature.assign((const char*)tapbuf, kSignatureBytes);
  if (!out.Plan(request) || !out.Create()) Error(out.message());
  tfh = out.fd();
  auto fail = [&out](const std::string& what, int err) {
    tfh = -1;
    Error(out.Abandon(what, err));
  };

  // The header, with a length of 0 until the data has been counted.
  memcpy(buf, tapbuf, sizeof tapbuf);
  PutLE(buf + kLengthOffset, 0, kLengthBytes);
  if (!WriteAll(tfh, buf, kLengthOffset + kLengthBytes))
    fail("Cannot write temporary file " + QuoteName(ftmp), errno);
  printf("Creating .TAP file ...\n");
  fflush(stdout);

  int err = 0;
  try {
    if (!StreamOpen()) {
      err = ConvertReference(PutData);
    } else {
      // The same bytes, converted as WalkVOC's samples are read.
      switch (ConvertStream(PutData, &wlen, &len, &err)) {
        case kStreamOk:
        case kStreamCannotWrite:  // err says why, below
          break;
        case kStreamCannotRead:
          fail("Cannot read input file " + QuoteName(finp), err);
          break;
        case kStreamChanged:
          fail("Input file " + QuoteName(finp) + " changed while it was read", 0);
          break;
      }
      bufpos = wlen % kBufSize;
    }
  } catch (const std::bad_alloc&) {
    // The recording goes first, so that the message finds the memory it needs.
    free(raw);
    raw = nullptr;
    fail("Not enough memory to convert input file", 0);
  }
  if (err != 0) fail("Cannot write temporary file " + QuoteName(ftmp), err);

  PutLE(buf, (uint32_t)wlen, kLengthBytes);
  // The field lies inside what is written already: a write that takes only
  // part of it has met a fault, and is not gone on with.
  ssize_t put;
  do put = pwrite(tfh, buf, kLengthBytes, kLengthOffset);
  while (put < 0 && errno == EINTR);
  if (put != kLengthBytes) fail("Cannot write temporary file " + QuoteName(ftmp), put < 0 ? errno : EIO);
  tfh = -1;
  if (!out.Commit(kTapDataOffset + (int64_t)wlen)) Error(out.message());
}
