// The fast conversion's building blocks, shared by the kernels of each
// instruction set (wavescan*.cpp), the table (pulsetable.cpp) and the
// regions (regions.cpp). Nothing here is part of the run's state.
//
// The reference measures one half-wave at a time (GetPulse) and converts it
// with a division (PulseLen). The fast path finds the half-waves 64 samples
// at a time: the class of each sample is its bit 7, so 64 samples give a
// 64-bit word of classes, and the word XOR itself shifted by one sample
// marks every sample whose class differs from the one before it, that is
// every start of a half-wave. The distance between two starts is a
// half-wave's length, which a table turns into TAP units.
#pragma once

#include <cstdint>

// TAP units per half-wave length: units[n] is PulseLen(n), capped at 256,
// for n below size. When `saturated`, every length from size on is worth 256
// or more; otherwise PulseLen answers for them.
struct UnitTable {
  const uint32_t* units;
  int32_t size;
  bool saturated;
  // When `shifted`: for every n from 0 to size - 1, (n * mul) >> shift is
  // units[n] below 256, and 256 or more where units[n] is, in 32-bit
  // arithmetic; checked entry by entry when the table is built.
  bool shifted;
  uint32_t mul;
  int shift;
};

// Builds the table for the current `rate` from PulseLen (pulsetable.cpp).
UnitTable BuildUnitTable();

// The half-waves that start in a stretch of samples.
struct Starts {
  int64_t count = 0;
  int32_t first = -1;   // the first two starts, -1 where there are fewer
  int32_t second = -1;
};

// The pairing of half-waves into waves, carried from one stretch of samples
// to the next. A wave is two half-waves: its first half begins at one start,
// its second at the next, and it ends where the start after that is.
struct Pairing {
  int32_t pending[2] = {0, 0};  // starts whose wave is not complete yet
  int32_t npending = 0;         // the first of them begins a wave
  uint32_t skip = 0;            // 1: the next start's half-wave ends a wave begun earlier
  uint32_t high = 0;            // class of the sample before the stretch (1 high)
  int64_t starts = 0;           // starts seen
  int32_t first[2] = {-1, -1};  // the first two of them, -1 while there are fewer
  int32_t laststart = 0;        // the last of them
};

// The kernels of one instruction set. For a stretch raw[from, to):
//   CountStarts: the starts in it, with `before` the class of raw[from - 1]
//     (1 high, 0 low), or -1 when `from` is the first sample, which always
//     starts a half-wave.
//   Convert: pairs the starts in it, with those pending from the stretch
//     before, into waves, writes the bytes of the waves completed to `out`
//     and returns their count, at most (to - from + 2) / 2. p->high is the
//     class of raw[from - 1] on entry (its opposite when `from` is the first
//     sample) and that of raw[to - 1] on return.
Starts CountStartsPortable(const unsigned char* raw, int32_t from, int32_t to, int before);
int32_t ConvertPortable(const unsigned char* raw, int32_t from, int32_t to, Pairing* p,
                        unsigned char* out, const UnitTable* t);
// Built on x86-64 only, where the build defines VORDAXIL_X86_KERNELS.
#ifdef VORDAXIL_X86_KERNELS
Starts CountStartsSse2(const unsigned char* raw, int32_t from, int32_t to, int before);
int32_t ConvertSse2(const unsigned char* raw, int32_t from, int32_t to, Pairing* p,
                    unsigned char* out, const UnitTable* t);
Starts CountStartsAvx2(const unsigned char* raw, int32_t from, int32_t to, int before);
int32_t ConvertAvx2(const unsigned char* raw, int32_t from, int32_t to, Pairing* p,
                    unsigned char* out, const UnitTable* t);
#endif

// The kernels of `scankernel` (wavescan.cpp).
Starts CountStarts(const unsigned char* raw, int32_t from, int32_t to, int before);
int32_t Convert(const unsigned char* raw, int32_t from, int32_t to, Pairing* p, unsigned char* out,
                const UnitTable* t);

int PulseLen(int pulse);

// After a region's last stretch: the waves that its pending starts begin,
// ended by end1 and end2, the first two starts after the region (rawlen
// where there are none). Returns the bytes written to out, at most one.
int32_t FinishConvert(Pairing* p, int32_t end1, int32_t end2, unsigned char* out,
                      const UnitTable* t);

// TAP units of a half-wave of n samples, capped at 256. Static: the kernels
// of each instruction set are compiled with their own options, and must not
// share out-of-line copies.
static inline uint32_t Units(const UnitTable& t, int32_t n) {
  if (n < t.size) return t.units[n];
  if (t.saturated) return 256;
  const int v = PulseLen(n);
  return v > 256 ? 256 : (uint32_t)v;
}
