// The bit-mask scan with AVX-512: one mask of the sign bits of 64 samples,
// and their starts as positions without a loop over the marks. The bytes
// 0 to 63 compressed by the word's change mask (VBMI2) are the bit numbers
// of its marks in order, lowest first; widened 16 at a time to 32 bits and
// offset by the word's place, they are the positions. The waves are formed
// 16 at a time. This file is compiled for AVX-512 F, BW and VBMI2, BMI1 and
// POPCNT, and its kernels are only called once the processor has been seen
// to have them all.
#ifdef VORDAXIL_AVX512_KERNEL
// GCC 12 takes the undefined first operand that its own 512-bit intrinsics
// pass for "no merge" as a value used uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "wavescan_kernel.h"

namespace {

struct Avx512 {
  static uint64_t Classes(const unsigned char* p) { return _mm512_movepi8_mask(_mm512_loadu_si512(p)); }
  static int Popcount(uint64_t w) { return (int)_mm_popcnt_u64(w); }

  static int32_t Flatten(uint64_t d, int32_t at, int32_t* q) {
    const int count = Popcount(d);
    const __m512i numbers = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                                            45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,
                                            27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10,
                                            9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i marks = _mm512_maskz_compress_epi8(d, numbers);
    const __m512i base = _mm512_set1_epi32(at);
    // The first 16 whether or not there are that many: most words of a
    // tape have fewer, and the entries beyond the count are allowed.
    _mm512_storeu_si512(q, _mm512_add_epi32(base, _mm512_cvtepu8_epi32(_mm512_castsi512_si128(marks))));
    if (count > 16) {
      _mm512_storeu_si512(q + 16, _mm512_add_epi32(base, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(marks, 1))));
      if (count > 32) {
        _mm512_storeu_si512(q + 32,
                            _mm512_add_epi32(base, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(marks, 2))));
        if (count > 48)
          _mm512_storeu_si512(q + 48,
                              _mm512_add_epi32(base, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(marks, 3))));
      }
    }
    return count;
  }

  // Sixteen waves at a time: the lengths of 32 half-waves by subtracting
  // the starts from the starts one further on, their units by the table's
  // checked multiplier and shift (or gathered from the table where it has
  // none), and the two halves of each wave, the even and the odd lengths,
  // added.
  static int32_t WideWaves(const int32_t* pos, int32_t h, int32_t n, unsigned char*& o, const UnitTable& t) {
    if (!t.saturated) return h;
    const __m512i last = _mm512_set1_epi32(t.size - 1);
    const __m512i most = _mm512_set1_epi32(255);
    const __m512i mul = _mm512_set1_epi32((int)t.mul);
    const __m128i shift = _mm_cvtsi32_si128(t.shift);
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    for (; h + 32 < n; h += 32) {
      const int32_t* p = pos + h;
      // Half-waves h to h + 15 and h + 16 to h + 31, each at most the
      // table's last length, which stands for every longer one.
      const __m512i l0 =
          _mm512_min_epu32(_mm512_sub_epi32(_mm512_loadu_si512(p + 1), _mm512_loadu_si512(p)), last);
      const __m512i l1 =
          _mm512_min_epu32(_mm512_sub_epi32(_mm512_loadu_si512(p + 17), _mm512_loadu_si512(p + 16)), last);
      __m512i u0, u1;
      if (t.shifted) {
        u0 = _mm512_srl_epi32(_mm512_mullo_epi32(l0, mul), shift);
        u1 = _mm512_srl_epi32(_mm512_mullo_epi32(l1, mul), shift);
      } else {
        u0 = _mm512_i32gather_epi32(l0, t.units, 4);
        u1 = _mm512_i32gather_epi32(l1, t.units, 4);
      }
      const __m512i w = _mm512_add_epi32(_mm512_permutex2var_epi32(u0, even, u1),
                                         _mm512_permutex2var_epi32(u0, odd, u1));
      // 256 units or more: 0.
      const __m512i bytes = _mm512_maskz_mov_epi32(_mm512_cmple_epu32_mask(w, most), w);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm512_cvtepi32_epi8(bytes));
      o += 16;
    }
    return h;
  }
};

}  // namespace

int32_t ConvertAvx512(const unsigned char* samples, int32_t from, int32_t to, Pairing* p, unsigned char* out,
                      const UnitTable* t, int32_t* scratch) {
  return ScanConvert<Avx512>(samples, from, to, p, out, t, scratch);
}

void ConvertChunkAvx512(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                        const UnitTable* t, int32_t* scratch, ChunkWaves* w) {
  ScanChunk<Avx512>(s, count, high, out, t, scratch, w);
}

#endif  // VORDAXIL_AVX512_KERNEL
