// VORDAXIL: turns a recording of a Commodore 64 cassette, held in a Creative
// Voice File (8-bit unsigned mono PCM), into a C64 TAP image (version 0).
//
// The converter is one straight run over module-level state:
//   driver.cpp    the command line, file names, error exit, small utilities
//   voc.cpp       the VOC reader: header check, block walk, sample loading
//   pulse.cpp     half-wave measurement and conversion to TAP units
//   tapwriter.cpp the TAP writer: the image built in a temporary file, then
//                 renamed onto the output (or copied into a device)
//   vordaxil.cpp  main: the order of the run
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include <sys/types.h>

// ---- Driver (driver.cpp) -------------------------------------------------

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

// Cuts `str` just after the last "." of its last path component (after the
// last "/" or "\") and appends `ext`; a last component without a "." gets
// "." and `ext` appended.
void ChangeFileExtension(std::string& str, const char* ext);

int getnumber(const char* s);                       // "%d" scan; 0 when no number
[[noreturn]] void invalidoption(const char* s);     // "Invalid Option <s> !"
void CopyString(char* dest, const char* sour, int len);

// ---- VOC reader (voc.cpp) ------------------------------------------------

// VOC block types.
enum VocBlock : unsigned char {
  kVocTerminator = 0,
  kVocSoundData = 1,
  kVocSoundContinue = 2,
  kVocSilence = 3,
  kVocMarker = 4,
  kVocText = 5,
  kVocRepeatStart = 6,
  kVocRepeatEnd = 7,
  kVocExtended = 8,
  kVocSoundDataNew = 9,
};

// The highest rate the half-wave conversion can take: eight times it must
// still fit a signed 32-bit integer.
constexpr int32_t kMaxRate = 268435455;

extern char* raw;         // the samples of all sound blocks, back to back
extern int32_t rawlen;    // number of samples in raw
extern int32_t rate;      // sampling rate of the first sound block, Hz
extern int32_t silence;   // 1 once a silence block has been met
extern dev_t inpdev;      // identity of the input file, so that the
extern ino_t inpino;      // writer never overwrites it through another name

// Results of LoadVOC.
enum LoadResult {
  kLoadOk = 0,
  kLoadCannotOpen = 1,
  kLoadNoMemory = 2,
  kLoadCorrupt = 3,
  kLoadNotRegular = 4,   // a directory, FIFO, device ...
  kLoadTooLarge = 5,     // more than 2147483647 bytes
  kLoadReadError = 6,    // the system reported an error while reading
};

// Results of ReadVOCType.
enum WalkResult {
  kWalkStopped = 0,   // at a sound block (samples follow) or a terminator
  kWalkEnded = 1,     // the file ended (or a sound block is too short to hold its fields)
  kWalkReadError = 2, // the system reported an error while reading
};

int LoadVOC(const char* filename);

// Reads up to `count` bytes through `fh`, going on after short reads until
// the file ends: the count read (0 at the end of the file), or -1 on an
// error. Shared by the reader and the writer's copy-back.
long ReadFull(int fh, void* dst, long count);
int ReadVOCType(int fh, int* len, int* f);

// Little-endian fields, shared by the reader and the writer.
inline uint32_t GetLE16(const unsigned char* p) { return p[0] | (uint32_t)p[1] << 8; }
inline uint32_t GetLE24(const unsigned char* p) { return GetLE16(p) | (uint32_t)p[2] << 16; }
inline uint32_t GetLE32(const unsigned char* p) { return GetLE24(p) | (uint32_t)p[3] << 24; }
inline void PutLE32(unsigned char* p, uint32_t v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
  p[2] = (v >> 16) & 0xFF;
  p[3] = (v >> 24) & 0xFF;
}

// ---- Half-wave measurement (pulse.cpp) -----------------------------------

extern int32_t cur;   // index of the next sample to examine
extern int32_t last;  // index where the half-wave last measured began

int GetPulse();          // length in samples of the half-wave at cur
int PulseLen(int pulse); // samples -> TAP units (8 cycles of 985248 Hz), truncated

// ---- TAP writer (tapwriter.cpp) ------------------------------------------

constexpr int kBufSize = 16384;

extern const unsigned char tapbuf[16]; // "C64-TAPE-RAW", version 0, reserved
extern unsigned char buf[kBufSize];    // staging buffer
extern int32_t bufpos;                 // data bytes waiting in buf
extern int32_t wlen;                   // data bytes produced so far
extern int32_t len;                    // the wave being converted; bytes of the last copy-back read
extern int ofh;                        // output handle, for a device or FIFO only
extern int tfh;                        // temporary file handle
// 1 while the temporary file exists and is this run's: cleared by the rename
// or the delete, read by the signal handler and by RemoveTemporaryFile.
extern volatile sig_atomic_t tmpmade;

// Writes fout from the loaded recording by way of ftmp, which receives the
// whole image and then takes the output's name by rename (the file a link
// leads to, for a symbolic link); a device or FIFO is written from it.
// Returns only when the output is complete and the temporary file gone;
// every failure ends the run through Error, leaving the output's name as it
// was and removing only the temporary file.
void WriteTAP();

// Removes the temporary file if this run made it and has not renamed or
// deleted it yet. 0, or the errno of the failed unlink. Safe to call from a
// signal handler.
int RemoveTemporaryFile();
