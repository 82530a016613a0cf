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
};

}  // namespace

Starts CountStartsAvx2(const unsigned char* raw, int32_t from, int32_t to, int before) {
  return ScanCount<Avx2>(raw, from, to, before);
}

int32_t ConvertAvx2(const unsigned char* raw, int32_t from, int32_t to, Pairing* p,
                    unsigned char* out, const UnitTable* t) {
  return ScanConvert<Avx2>(raw, from, to, p, out, t);
}

#endif  // VORDAXIL_X86_KERNELS
