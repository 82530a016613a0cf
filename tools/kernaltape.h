// The Commodore 64 Kernal tape format, as the ROM saver writes a program and
// the loader reads it back. Shared by the tape synthesizer and the TAP decoder
// so that both sides of a round trip speak the same format.
//
// A TAP image of version 0 holds one byte per full wave: its length in units
// of 8 cycles of the 985248 Hz PAL clock (0 for 256 units or more). The saver
// writes three wave lengths:
//
//   short  (S)  about 48 units      medium (M)  about 66 units
//   long   (L)  about 86 units
//
// and builds everything from pairs of them:
//
//   byte start        L M           bit 0      S M
//   end of data       L S           bit 1      M S
//
// A byte is its start pair, eight data bits least significant first and an
// odd-parity bit (the nine bits hold an odd number of ones): 20 waves.
//
// A file is two records, each written twice:
//
//   header pilot (kHeaderPilot S)
//   header copy 1: countdown $89..$81, 192 header bytes, checksum, end of data
//   gap (kRepeatGap S)
//   header copy 2: countdown $09..$01, the same bytes, checksum, end of data
//   trailer (kTrailer S)
//   data pilot (kDataPilot S)
//   data copy 1, gap, data copy 2, trailer, as for the header
//
// The checksum is the XOR of the record's bytes, the countdown not included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "littleendian.h"

namespace kernaltape {

constexpr double kClockHz = 985248.0;  // PAL processor clock
constexpr int kCyclesPerUnit = 8;      // one TAP version 0 unit

// Nominal wave lengths, in TAP units.
constexpr int kShort = 48;
constexpr int kMedium = 66;
constexpr int kLong = 86;

// Classification thresholds, halfway between the nominal lengths. A wave
// read at a rate a few per cent off (a VOC time constant states 43478 or
// 45454 Hz for 44100 Hz) stays well inside its class.
constexpr int kShortMediumSplit = (kShort + kMedium + 1) / 2;  // 57
constexpr int kMediumLongSplit = (kMedium + kLong) / 2;        // 76
// Waves outside these bounds are no part of the format: dropouts, glitches.
constexpr int kShortest = kShort / 2;                          // 24
constexpr int kLongest = kLong + (kLong - kMedium) * 2;        // 126

// Runs of short waves, in waves.
constexpr int kHeaderPilot = 0x6A00;  // about 10.6 s before the header
constexpr int kDataPilot = 0x1A00;    // about 2.6 s before the data
constexpr int kRepeatGap = 0x4F;      // between the two copies of a record
constexpr int kTrailer = 0x4E;        // after the second copy

// The countdown in front of each copy: 9 bytes, $89..$81 before the first,
// $09..$01 before the repeat.
constexpr int kCountdownLen = 9;
constexpr uint8_t kCountdownFirst = 0x89;
constexpr uint8_t kCountdownRepeat = 0x09;

constexpr int kWavesPerByte = 20;

// The header record.
constexpr int kHeaderLen = 192;
constexpr int kHeaderType = 0;   // file type
constexpr int kHeaderStart = 1;  // start address, little-endian
constexpr int kHeaderEnd = 3;    // end address (one past the last byte), little-endian
constexpr int kHeaderName = 5;   // name, PETSCII, padded with spaces
constexpr int kNameLen = 16;
constexpr uint8_t kPad = 0x20;   // the saver fills the name and the rest with spaces

enum FileType : uint8_t {
  kRelocatable = 1,   // a program loaded to the BASIC start (SAVE "NAME")
  kSeqData = 2,       // a block of a sequential file
  kAbsolute = 3,      // a program loaded to its own address (SAVE "NAME",1,1)
  kSeqHeader = 4,     // the header of a sequential file
  kEndOfTape = 5,     // end-of-tape marker
};

inline const char* FileTypeName(int type) {
  switch (type) {
    case kRelocatable: return "relocatable program";
    case kSeqData: return "sequential file data";
    case kAbsolute: return "non-relocatable program";
    case kSeqHeader: return "sequential file header";
    case kEndOfTape: return "end-of-tape marker";
    default: return "unknown";
  }
}

// The odd-parity bit the saver writes after a byte.
inline int ParityBit(uint8_t b) {
  int ones = 0;
  for (int i = 0; i < 8; ++i) ones += (b >> i) & 1;
  return (ones & 1) ? 0 : 1;
}

// The header record of a program: its file type, start and end address
// (one past the last byte) and name, padded with spaces. The name is taken
// as it is, at most kNameLen bytes.
inline std::vector<uint8_t> ProgramHeader(uint8_t type, unsigned start, unsigned end,
                                          const std::string& name) {
  std::string h(1, (char)type);
  PutLE(h, start, 2);
  PutLE(h, end, 2);
  h += name.substr(0, kNameLen);
  h.resize(kHeaderLen, (char)kPad);
  return std::vector<uint8_t>(h.begin(), h.end());
}

// The saver's encoder: calls `wave(units)` for each wave of the record
// `bytes` as the Kernal writes it (pilot, first copy, gap, repeat, trailer).
template <class Wave>
void SaveRecord(Wave&& wave, int pilot, const std::vector<uint8_t>& bytes) {
  auto pair = [&](int a, int b) {
    wave(a);
    wave(b);
  };
  auto bit = [&](int b) { b ? pair(kMedium, kShort) : pair(kShort, kMedium); };
  auto byte = [&](uint8_t b) {
    pair(kLong, kMedium);
    for (int i = 0; i < 8; ++i) bit((b >> i) & 1);
    bit(ParityBit(b));
  };
  auto copy = [&](uint8_t countdown) {
    for (int i = 0; i < kCountdownLen; ++i) byte((uint8_t)(countdown - i));
    uint8_t sum = 0;
    for (uint8_t b : bytes) {
      byte(b);
      sum ^= b;
    }
    byte(sum);
    pair(kLong, kShort);  // end of data
  };
  for (int i = 0; i < pilot; ++i) wave(kShort);
  copy(kCountdownFirst);
  for (int i = 0; i < kRepeatGap; ++i) wave(kShort);
  copy(kCountdownRepeat);
  for (int i = 0; i < kTrailer; ++i) wave(kShort);
}

}  // namespace kernaltape
