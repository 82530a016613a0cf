// The bit-mask scan, written once for every instruction set. A file that
// includes this defines, in an anonymous namespace, a struct Isa with
//   static uint64_t Classes(const unsigned char* p);  // bit i: p[i] >= 128
//   static int32_t Flatten(uint64_t d, int32_t at, int32_t* q);
//     // the positions of d's marks, `at` plus their bit numbers, lowest
//     // first, to q, with up to 16 entries written beyond the count it
//     // returns (FlattenEach below, or one of the instruction set's own)
//   static int32_t WideWaves(const int32_t* pos, int32_t h, int32_t n,
//                            unsigned char*& o, const UnitTable& t);
//     // as Waves below, for as many waves as it takes at once; it may
//     // leave the rest, or all of them, to Waves
// and then instantiates ScanConvert<Isa> and ScanChunk<Isa>. Everything here
// has internal linkage: each such file is compiled for its own instruction
// set, and no copy of its code may stand in for another file's.
//
// The conversion takes a block of samples at a time in two steps, neither
// of which branches on the data more than once per word of 64 samples:
//   1. the starts of the block's half-waves, as positions in a small array:
//      each word's marks are taken lowest first, eight (or with a compress
//      instruction sixteen) at a time, whether the word has that many or
//      not (the count says how many are real);
//   2. the waves: starts h, h + 1 and h + 2 bound a wave's two halves, whose
//      lengths the table turns into units, and the sum into the data byte.
// The last one or two starts of a block, whose wave is not complete yet, go
// on to the next block.
//
// The words are taken from `from` on, whatever the alignment; the last,
// partial word of a stretch is copied out first, so that nothing past `to`
// is read.
#pragma once

#include <cstdint>
#include <cstring>

#include "wavescan.h"

namespace {

constexpr int32_t kWord = 64;     // samples per word of classes
constexpr int32_t kBlock = kScanBlock;  // samples per block: their starts stay in the L1 cache
constexpr uint64_t kTop = uint64_t{1} << 63;
// Samples read ahead of the scan: a mapping's pages come from memory, two
// pages ahead of where the scan is, which the processor's own prefetcher
// does not cross into. A prefetch never faults, past the end included.
constexpr int32_t kPrefetchAhead = 8192;

// The lowest mark of w; that of the top bit for a word without marks, so
// that a position taken beyond the word's count is harmless and defined.
inline int LowestOrTop(uint64_t w) { return __builtin_ctzll(w | kTop); }

// Writes the positions of d's marks, `at` plus their bit numbers, to q, and
// returns their count, the marks taken one by one, lowest first. Up to 16
// entries of q are written beyond the count.
template <class Isa>
[[gnu::always_inline]] inline int32_t FlattenEach(uint64_t d, int32_t at, int32_t* q) {
  const int count = Isa::Popcount(d);
  for (int k = 0; k < 8; ++k, d &= d - 1) q[k] = at + Isa::Lowest(d);
  if (count > 8) {
    for (int k = 8; k < 16; ++k, d &= d - 1) q[k] = at + Isa::Lowest(d);
    for (int k = 16; k < count; ++k, d &= d - 1) q[k] = at + Isa::Lowest(d);
  }
  return count;
}

// What a kernel without the wider instructions does for the rest: marks
// found one by one, waves converted one at a time, bits counted in plain
// integer arithmetic (the x86-64 baseline has no popcnt instruction).
struct BaselineKernel {
  static int Lowest(uint64_t w) { return LowestOrTop(w); }
  static int32_t Flatten(uint64_t d, int32_t at, int32_t* q) { return FlattenEach<BaselineKernel>(d, at, q); }
  static int32_t WideWaves(const int32_t*, int32_t h, int32_t, unsigned char*&, const UnitTable&) {
    return h;
  }
  static int Popcount(uint64_t w) {
    w -= w >> 1 & 0x5555555555555555ULL;
    w = (w & 0x3333333333333333ULL) + (w >> 2 & 0x3333333333333333ULL);
    w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (int)(w * 0x0101010101010101ULL >> 56);
  }
};

inline uint64_t Below(int n) { return n >= kWord ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Classes of the n < 64 samples at p, the bits from n on clear.
template <class Isa>
uint64_t PartialClasses(const unsigned char* p, int n) {
  unsigned char word[kWord] = {};
  memcpy(word, p, (size_t)n);
  return Isa::Classes(word) & Below(n);
}

// Bit i set where sample i of the word starts a half-wave, given `carry`,
// the class of the sample before the word.
inline uint64_t Changes(uint64_t classes, uint64_t carry) {
  return classes ^ (classes << 1 | carry);
}

// The waves whose three starts are all in pos[h, n): their bytes go to o.
// Returns the index of the first start left over.
[[gnu::always_inline]] inline int32_t Waves(const int32_t* pos, int32_t h, int32_t n, unsigned char*& o, const UnitTable& t) {
  if (t.saturated) {
    // Every length from the table's last entry on is worth 256 units.
    const uint32_t last = (uint32_t)t.size - 1;
    const uint32_t* units = t.units;
    for (; h + 2 < n; h += 2) {
      uint32_t a = (uint32_t)(pos[h + 1] - pos[h]), b = (uint32_t)(pos[h + 2] - pos[h + 1]);
      a = a < last ? a : last;
      b = b < last ? b : last;
      const uint32_t sum = units[a] + units[b];
      *o++ = sum > 255 ? 0 : (unsigned char)sum;
    }
  } else {
    for (; h + 2 < n; h += 2) {
      const uint32_t sum = Units(t, pos[h + 1] - pos[h]) + Units(t, pos[h + 2] - pos[h + 1]);
      *o++ = sum > 255 ? 0 : (unsigned char)sum;
    }
  }
  return h;
}

// The starts in raw[i, end), end - i at most kBlock, appended to pos from
// pos[n] on, with `carry` the class of raw[i - 1] on entry and of
// raw[end - 1] on return. Returns the new count.
template <class Isa>
[[gnu::always_inline]] inline int32_t BlockStarts(const unsigned char* raw, int32_t i, int32_t end,
                                                  uint64_t& carry, int32_t* pos, int32_t n) {
  for (; end - i >= kWord; i += kWord) {
    __builtin_prefetch(raw + i + kPrefetchAhead);
    const uint64_t c = Isa::Classes(raw + i);
    n += Isa::Flatten(Changes(c, carry), i, pos + n);
    carry = c >> 63;
  }
  if (i < end) {
    const int k = end - i;
    const uint64_t c = PartialClasses<Isa>(raw + i, k);
    n += Isa::Flatten(Changes(c, carry) & Below(k), i, pos + n);
    carry = c >> (k - 1) & 1;
  }
  return n;
}

template <class Isa>
int32_t ScanConvert(const unsigned char* raw, int32_t from, int32_t to, Pairing* pairing,
                    unsigned char* out, const UnitTable* table, int32_t* pos) {
  Pairing p = *pairing;
  const UnitTable t = *table;
  unsigned char* o = out;
  uint64_t carry = p.high;
  for (int32_t i = from; i < to;) {
    const int32_t end = to - i > kBlock ? i + kBlock : to;
    pos[0] = p.pending[0];
    pos[1] = p.pending[1];
    const int32_t n = BlockStarts<Isa>(raw, i, end, carry, pos, p.npending);
    i = end;
    if (n > p.npending) {
      p.starts += n - p.npending;
      p.laststart = pos[n - 1];
    }
    const int32_t h = Waves(pos, Isa::WideWaves(pos, 0, n, o, t), n, o, t);
    p.npending = n - h;
    for (int32_t k = 0; k < p.npending; ++k) p.pending[k] = pos[h + k];
  }
  p.high = (uint32_t)carry;
  *pairing = p;
  return (int32_t)(o - out);
}

// Both pairings of a chunk in one pass over its samples: each block's
// starts are found once, and the waves of each pairing formed from them;
// a pairing whose output is null is not formed. next[e] is the index,
// among the chunk's starts, where pairing e's next wave begins; the starts
// from the lower of those formed on are carried into the next block, at
// most two, since a wave needs three.
template <class Isa>
void ScanChunk(const unsigned char* s, int32_t n, uint32_t high, unsigned char* const out[2],
               const UnitTable* table, int32_t* pos, ChunkWaves* waves) {
  const UnitTable t = *table;
  ChunkWaves w;
  unsigned char* o[2] = {out[0], out[1]};
  uint64_t carry = high;
  int64_t base = 0;  // the index among the chunk's starts of pos[0]
  int64_t next[2] = {0, 1};
  int32_t carried = 0;
  for (int32_t i = 0; i < n;) {
    const int32_t end = n - i > kBlock ? i + kBlock : n;
    const int32_t count = BlockStarts<Isa>(s, i, end, carry, pos, carried);
    i = end;
    const int32_t fresh = count - carried;
    for (int32_t k = carried; k < count && w.starts + (k - carried) < 2; ++k)
      w.first[w.starts + (k - carried)] = pos[k];
    w.starts += fresh;
    if (fresh >= 2) {
      w.last[0] = pos[count - 2];
      w.last[1] = pos[count - 1];
    } else if (fresh == 1) {
      w.last[0] = w.last[1];
      w.last[1] = pos[count - 1];
    }
    for (int e = 0; e < 2; ++e) {
      if (o[e] == nullptr) continue;
      const int32_t h = (int32_t)(next[e] - base);
      if (h + 2 < count) next[e] = base + Waves(pos, Isa::WideWaves(pos, h, count, o[e], t), count, o[e], t);
    }
    const int64_t low = o[0] == nullptr   ? (o[1] == nullptr ? base + count : next[1])
                        : o[1] == nullptr ? next[0]
                        : next[0] < next[1] ? next[0]
                                            : next[1];
    const int32_t keep = base + count > low ? (int32_t)(base + count - low) : 0;
    for (int32_t k = 0; k < keep; ++k) pos[k] = pos[count - keep + k];
    base += count - keep;
    carried = keep;
  }
  w.bytes[0] = o[0] == nullptr ? 0 : (int32_t)(o[0] - out[0]);
  w.bytes[1] = o[1] == nullptr ? 0 : (int32_t)(o[1] - out[1]);
  *waves = w;
}

}  // namespace
