// The bit-mask scan with AVX2: one movemask gathers the classes of 32
// samples. This file is compiled for AVX2, BMI1 and POPCNT, and its kernels
// are only called once the processor has been seen to have all three.
#ifdef VORDAXIL_X86_KERNELS
#include <immintrin.h>

#include "wavescan_kernel.h"

namespace {

struct Avx2 {
  static uint64_t Classes(const unsigned char* p) {
    const __m256i* q = reinterpret_cast<const __m256i*>(p);
    const uint64_t lo = (uint32_t)_mm256_movemask_epi8(_mm256_loadu_si256(q));
    const uint64_t hi = (uint32_t)_mm256_movemask_epi8(_mm256_loadu_si256(q + 1));
    return lo | hi << 32;
  }
  static int Popcount(uint64_t w) { return __builtin_popcountll(w); }
  // tzcnt gives 64 for a word without marks.
  static int Lowest(uint64_t w) { return (int)_tzcnt_u64(w); }
  static int32_t Flatten(uint64_t d, int32_t at, int32_t* q) { return FlattenEach<Avx2>(d, at, q); }

  // Eight waves at a time: the lengths of 16 half-waves by one subtraction
  // of the starts from the starts one further on, their units by the
  // table's checked multiplier and shift (or gathered from the table where
  // it has none), and the halves of each wave added pairwise.
  static int32_t WideWaves(const int32_t* pos, int32_t h, int32_t n, unsigned char*& o,
                           const UnitTable& t) {
    if (!t.saturated) return h;
    const __m256i last = _mm256_set1_epi32(t.size - 1);
    const __m256i most = _mm256_set1_epi32(255);
    const int* units = reinterpret_cast<const int*>(t.units);
    const __m256i mul = _mm256_set1_epi32((int)t.mul);
    const __m128i shift = _mm_cvtsi32_si128(t.shift);
    for (; h + 16 < n; h += 16) {
      const __m256i* p = reinterpret_cast<const __m256i*>(pos + h);
      const __m256i* q = reinterpret_cast<const __m256i*>(pos + h + 1);
      // Half-waves h to h + 7 and h + 8 to h + 15, each at most the table's
      // last length, which stands for every longer one.
      const __m256i l0 = _mm256_min_epu32(_mm256_sub_epi32(_mm256_loadu_si256(q), _mm256_loadu_si256(p)), last);
      const __m256i l1 =
          _mm256_min_epu32(_mm256_sub_epi32(_mm256_loadu_si256(q + 1), _mm256_loadu_si256(p + 1)), last);
      __m256i u0, u1;
      if (t.shifted) {
        u0 = _mm256_srl_epi32(_mm256_mullo_epi32(l0, mul), shift);
        u1 = _mm256_srl_epi32(_mm256_mullo_epi32(l1, mul), shift);
      } else {
        u0 = _mm256_i32gather_epi32(units, l0, 4);
        u1 = _mm256_i32gather_epi32(units, l1, 4);
      }
      // Pairwise sums come out as waves 0 1 4 5 | 2 3 6 7; put them in order.
      __m256i w = _mm256_permute4x64_epi64(_mm256_hadd_epi32(u0, u1), _MM_SHUFFLE(3, 1, 2, 0));
      w = _mm256_andnot_si256(_mm256_cmpgt_epi32(w, most), w);  // 256 units or more: 0
      const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(w16, w16));
      o += 8;
    }
    return h;
  }
};

}  // namespace

int32_t ConvertAvx2(const unsigned char* samples, int32_t from, int32_t to, Pairing* p,
                    unsigned char* out, const UnitTable* t, int32_t* scratch) {
  return ScanConvert<Avx2>(samples, from, to, p, out, t, scratch);
}

void ConvertChunkAvx2(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                      const UnitTable* t, int32_t* scratch, ChunkWaves* w) {
  ScanChunk<Avx2>(s, count, high, out, t, scratch, w);
}

#endif  // VORDAXIL_X86_KERNELS
