// VORDAXIL: turns a recording of a Commodore 64 cassette, held in a Creative
// Voice File (8-bit unsigned mono PCM), into a C64 TAP image (version 0).
//
// The converter is one straight run over module-level state:
//   utilities.cpp the command line's names, the error exit, file name
//                 extensions and small text helpers
//   voc.cpp       the VOC reader: header check, block walk, sample loading
//   pulse.cpp     half-wave measurement and conversion to TAP units
//   tapwriter.cpp the TAP writer: the image built in a temporary file, then
//                 renamed onto the output (or copied into a device)
//   replace.cpp   safe replacement of an output file: the temporary file's
//                 life, its lock, the signals, the rename (replace.h)
//   vordaxil.cpp  main: the order of the run
//
// and the fast paths, which give the same results as the reference
// procedures named above and leave the same state:
//   pulsetable.cpp   TAP units per half-wave length, from PulseLen
//   wavescan*.cpp    the half-waves found 64 samples at a time as a bit mask,
//                    one kernel per instruction set
//   stream.cpp       the recording converted as it is read, in chunks of
//                    one reused buffer, on as many threads as the
//                    processors and the size allow
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "filename.h"
#include "littleendian.h"
#include "vocblocks.h"

// ---- Command line and utilities (utilities.cpp) --------------------------

extern int32_t files;      // file names taken from the command line so far
extern int32_t n;          // index into argv of the argument being taken
extern std::string finp;   // input file name
extern std::string fout;   // output file name
extern std::string ftmp;   // temporary file name, filled by the TAP writer
extern std::string errstr; // message text built by invalidoption

// Prints "\n-- Error: <msg>\n" on standard output and ends the run with
// status 1. It closes and removes nothing itself.
[[noreturn]] void Error(const char* msg);
[[noreturn]] void Error(const std::string& msg);

// ChangeFileExtension: filename.h.

int getnumber(const char* s);                       // "%d" scan; 0 when no number
[[noreturn]] void invalidoption(const char* s);     // "Invalid Option <s> !"
void CopyString(char* dest, const char* sour, int count);

// ---- VOC reader (voc.cpp) ------------------------------------------------

// The block types (vocblocks.h) are shared with the project's VOC writer.

// The highest rate the half-wave conversion can take: eight times it must
// still fit a signed 32-bit integer.
constexpr int32_t kMaxRate = 268435455;

extern char* raw;         // the samples of all sound blocks, back to back
extern int32_t rawlen;    // number of samples in raw (or, after WalkVOC, in the file)
extern int32_t rate;      // sampling rate of the first sound block, Hz
extern int32_t silence;   // 1 once a silence block has been met
extern dev_t inpdev;      // identity of the input file, so that the
extern ino_t inpino;      // writer never overwrites it through another name
extern int inperr;        // the reason (errno) of a read of it that failed

// What the block walk noticed about the recording that the loading takes as
// it comes: samples in another format, other rates, a file cut short inside
// a block, blocks of unknown types. Each kind gets one warning line.
struct VocTally {
  static constexpr int kRatesNamed = 4;
  bool wide = false;           // 16-bit samples
  unsigned odd_bits = 0;       // another width than 8 or 16 bits, the first one met
  bool compressed = false;
  bool stereo = false;
  unsigned channels = 0;       // more than two channels, the first count met
  int32_t rates[kRatesNamed] = {};  // later rates that differ from the first, in order
  int nrates = 0;
  bool more_rates = false;     // more of them than rates holds
  bool cut_short = false;
  long unknown = 0;            // blocks of types 10 to 255
};

// The block walk's place in the file and what it has met; LoadVOC starts
// it afresh.
struct VocWalk {
  off_t pos = 0;   // file position of the next byte the walk reads
  off_t size = 0;  // length of the file
  bool first_rate_seen = false;
  int32_t first_rate = 0;
  bool extended_compressed = false;  // a type-8 block's format, for the sound block behind it
  bool extended_stereo = false;
  VocTally tally;
  // A sound block whose length wrapped at 16 MiB: the bytes of samples it
  // holds beyond what its length field says, and where that field says it
  // ends. What lies behind that point is its own samples, never blocks, so
  // the walk stops there.
  off_t lost = 0;
  off_t wrap_end = 0;
};
extern VocWalk walk;

// Results of LoadVOC.
enum LoadResult {
  kLoadOk = 0,
  kLoadCannotOpen = 1,
  kLoadNoMemory = 2,
  kLoadCorrupt = 3,
  kLoadNotRegular = 4,   // a directory, FIFO, device ...
  kLoadTooLarge = 5,     // more than 2147483647 bytes
  kLoadReadError = 6,    // the system reported an error while reading (inperr says which)
  kLoadChanged = 7,      // the file changed (size, contents) while it was read
};

// Results of ReadVOCType.
enum WalkResult {
  kWalkStopped = 0,   // at a sound block (samples follow) or a terminator
  kWalkEnded = 1,     // the file ended (or a sound block is too short to hold its fields)
  kWalkReadError = 2, // the system reported an error while reading
};

int LoadVOC(const char* filename);

// Whether a file's status `now` shows the same version of it as `then`: its
// length, and the times a write or a truncation sets (a write that keeps the
// length still moves them). Both readers check the input with it once its
// last sample is read.
bool SameVersion(const struct stat& then, const struct stat& now);

// Reads up to `count` bytes through `fh`, going on after short reads until
// the file ends: the count read (0 at the end of the file), or -1 on an
// error, whose errno is kept in inperr.
long ReadFull(int fh, void* dst, long count);
int ReadVOCType(int fh, int* blocklen, int* f);

// The reader's and the writer's little-endian fields: littleendian.h.

// ---- Half-wave measurement (pulse.cpp) -----------------------------------

extern int32_t cur;   // index of the next sample to examine
extern int32_t last;  // index where the half-wave last measured began

int GetPulse();          // length in samples of the half-wave at cur
int PulseLen(int pulse); // samples -> TAP units (8 cycles of 985248 Hz), truncated

// PulseLen's results by half-wave length, up to the first length that makes
// the overflow byte (pulsetable.cpp): 32 bits each, as a vector gather reads
// them. Filled anew for each conversion by BuildUnitTable.
constexpr int32_t kPulseUnitLengths = 65536;
extern uint32_t pulseunits[kPulseUnitLengths];

// ---- TAP writer (tapwriter.cpp) ------------------------------------------

constexpr int kBufSize = 16384;
constexpr int kTapDataOffset = 20;  // the data bytes follow the header and the length

extern const unsigned char tapbuf[16]; // "C64-TAPE-RAW", version 0, reserved
extern unsigned char buf[kBufSize];    // staging buffer
extern int32_t bufpos;                 // data bytes waiting in buf
extern int32_t wlen;                   // data bytes produced so far
extern int32_t len;                    // the value of the wave being converted
extern int tfh;                        // temporary file handle, while the image is written

// Writes fout from the loaded recording by way of ftmp, which receives the
// whole image and then takes the output's name by rename (the file a link
// leads to, for a symbolic link); a device or FIFO is written from it. The
// file's life is the safe replacement's (replace.h). Returns only when the
// output is complete and the temporary file gone; every failure ends the
// run through Error, leaving the output's name as it was and removing only
// the temporary file.
void WriteTAP();

// Where the data bytes go, in order: 0, or an errno that stops the
// conversion. Called from one thread at a time.
typedef int (*DataSink)(const unsigned char* bytes, int32_t count);

// The reference conversion: the loop over GetPulse and PulseLen from cur to
// rawlen, each wave one byte staged in buf, every full buf and the rest
// handed to `sink` in order. Sets bufpos, wlen and len as it goes. 0, or the
// sink's first errno.
int ConvertReference(DataSink sink);

// ---- Fast paths (pulsetable.cpp, wavescan*.cpp, stream.cpp) -------------
//
// LoadVOC, which loads every sample into raw, and the writer's loop over
// GetPulse and PulseLen are the reference. The fast path gives the same TAP
// bytes, prints the same lines and leaves the same state (rawlen, rate,
// silence, cur, last, bufpos, wlen, len) without holding the recording:
//   - WalkVOC walks the blocks as LoadVOC does and prints the same lines,
//     but passes over the samples, noting where each sound block's lie; the
//     file stays open;
//   - WriteTAP, once the output is set up, has the stream read the samples
//     in chunks (on one or two threads from a mapping of the file, a window
//     at a time; else pread into a reused buffer) and convert each while it
//     is in the cache, the pairing of half-waves and the wave in progress
//     carried over chunk and block edges. On several threads, each chunk is
//     converted for the pairing that the classes of the recording's first
//     sample and of the sample before the chunk select, and one writer
//     takes the chunks in order and joins the waves across the edges.
// The run stays one straight run: the threads start and end within
// WriteTAP, print nothing and touch no other state. One thread is always a
// correct path.

enum ScanKernel {
  kScanReference,  // the reference procedures, on one thread
  kScanPortable,   // 64-bit words, any processor
  kScanSse2,       // x86-64 baseline: 16 samples per movemask
  kScanAvx2,       // 32 samples per movemask, where the processor has AVX2
  kScanAvx512,     // 64 samples per mask, their starts by one compress (AVX-512 BW and VBMI2)
};

// Every fast kernel, narrowest first.
inline constexpr ScanKernel kFastScanKernels[] = {kScanPortable, kScanSse2, kScanAvx2, kScanAvx512};

// The kernel in use; at start the widest that the processor runs.
extern ScanKernel scankernel;
ScanKernel WidestScanKernel();
bool CanRunScanKernel(ScanKernel k);
// Selects k; false, and no change, when the processor cannot run it.
bool SelectScanKernel(ScanKernel k);
const char* ScanKernelName(ScanKernel k);

// As LoadVOC, with the same results and lines, but leaves raw null: rawlen
// is the count of samples in the file's sound blocks, and ifh the file,
// open, for ConvertStream.
int WalkVOC(const char* filename);

// The stream itself: stream.h.
#include "stream.h"
