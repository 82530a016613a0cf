// The fast conversion's building blocks, shared by the kernels of each
// instruction set (wavescan*.cpp), the table (pulsetable.cpp) and the
// stream (stream.cpp). Nothing here is part of the run's state.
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

// The pairing of half-waves into waves, carried from one stretch of samples
// to the next. A wave is two half-waves: its first half begins at one start,
// its second at the next, and it ends where the start after that is.
struct Pairing {
  int32_t pending[2] = {0, 0};  // starts whose wave is not complete yet
  int32_t npending = 0;         // the first of them begins a wave
  uint32_t high = 0;            // class of the sample before the stretch (1 high)
  int64_t starts = 0;           // starts seen
  int32_t laststart = 0;        // the last of them
};

// The starts of a block of samples are gathered in a scratch array that the
// caller provides (never on the stack, which may be small): kScanScratch
// entries, the most one block of kScanBlock samples needs with the starts
// carried over and the entries written beyond the count.
constexpr int32_t kScanBlock = 4096;
constexpr int32_t kScanScratch = kScanBlock + 2 + 16;

// A chunk's waves for either pairing, or both at once. The pairing of the
// chunk's half-waves depends on how many half-waves start before it, which
// the caller may know from the classes of two samples, or not; the chunk's
// starts are found once and its waves formed for each pairing asked for:
//   bytes[0] waves begin at the chunk's first start, third start, ...;
//   bytes[1] waves begin at its second start, fourth start, ...;
// each only with all three starts that bound the wave in the chunk. The
// waves across the chunk's edges are joined by whoever puts the chunks in
// order, from the first two and the last two starts.
struct ChunkWaves {
  int64_t starts = 0;           // starts in the chunk
  int32_t first[2] = {-1, -1};  // the first two, from the chunk's first sample; -1 where fewer
  int32_t last[2] = {-1, -1};   // the last two, last[1] the last; -1 where fewer
  int32_t bytes[2] = {0, 0};    // bytes written to out[0] and out[1]
};

// The kernels of one instruction set. For a stretch raw[from, to):
//   Convert: pairs the starts in it, with those pending from the stretch
//     before, into waves, writes the bytes of the waves completed to `out`
//     and returns their count, at most (to - from + 2) / 2. p->high is the
//     class of raw[from - 1] on entry (its opposite when `from` is the first
//     sample) and that of raw[to - 1] on return.
// and for a chunk s[0, count), with `high` the class of the sample before it
// (its opposite for the recording's first sample):
//   ConvertChunk: its starts and its waves for both pairings, which go to
//     out[0] and out[1], each of which must hold count / 2 + 1 bytes; a
//     pairing whose out is null is not formed, and its bytes are 0.
int32_t ConvertPortable(const unsigned char* samples, int32_t from, int32_t to, Pairing* p,
                        unsigned char* out, const UnitTable* t, int32_t* scratch);
void ConvertChunkPortable(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                          const UnitTable* t, int32_t* scratch, ChunkWaves* w);
// Built on x86-64 only, where the build defines VORDAXIL_X86_KERNELS.
#ifdef VORDAXIL_X86_KERNELS
int32_t ConvertSse2(const unsigned char* samples, int32_t from, int32_t to, Pairing* p,
                    unsigned char* out, const UnitTable* t, int32_t* scratch);
void ConvertChunkSse2(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                      const UnitTable* t, int32_t* scratch, ChunkWaves* w);
int32_t ConvertAvx2(const unsigned char* samples, int32_t from, int32_t to, Pairing* p,
                    unsigned char* out, const UnitTable* t, int32_t* scratch);
void ConvertChunkAvx2(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                      const UnitTable* t, int32_t* scratch, ChunkWaves* w);
#endif
// Where the compiler has AVX-512 too, VORDAXIL_AVX512_KERNEL.
#ifdef VORDAXIL_AVX512_KERNEL
int32_t ConvertAvx512(const unsigned char* samples, int32_t from, int32_t to, Pairing* p,
                      unsigned char* out, const UnitTable* t, int32_t* scratch);
void ConvertChunkAvx512(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                        const UnitTable* t, int32_t* scratch, ChunkWaves* w);
#endif

// The kernels of `scankernel` (wavescan.cpp).
int32_t Convert(const unsigned char* samples, int32_t from, int32_t to, Pairing* p, unsigned char* out,
                const UnitTable* t, int32_t* scratch);
void ConvertChunk(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                  const UnitTable* t, int32_t* scratch, ChunkWaves* w);

int PulseLen(int pulse);

// After the last stretch: the waves that the pending starts begin, ended by
// end1 and end2, the first two starts after the stretch (rawlen where there
// are none). Returns the bytes written to out, at most one.
int32_t FinishConvert(Pairing* p, int32_t end1, int32_t end2, unsigned char* out,
                      const UnitTable* t);

// TAP units of a half-wave of `length` samples, capped at 256. Static: the kernels
// of each instruction set are compiled with their own options, and must not
// share out-of-line copies.
static inline uint32_t Units(const UnitTable& t, int32_t length) {
  if (length < t.size) return t.units[length];
  if (t.saturated) return 256;
  const int v = PulseLen(length);
  return v > 256 ? 256 : (uint32_t)v;
}
