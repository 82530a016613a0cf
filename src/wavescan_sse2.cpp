// The bit-mask scan with SSE2, which every x86-64 processor has: the sign
// bit of a byte is its sample's class, and one movemask gathers those of 16
// samples.
#ifdef VORDAXIL_X86_KERNELS
#include <emmintrin.h>

#include "wavescan_kernel.h"

namespace {

struct Sse2 : BaselineKernel {
  static uint64_t Classes(const unsigned char* p) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    const uint64_t a = (uint32_t)_mm_movemask_epi8(_mm_loadu_si128(q));
    const uint64_t b = (uint32_t)_mm_movemask_epi8(_mm_loadu_si128(q + 1));
    const uint64_t c = (uint32_t)_mm_movemask_epi8(_mm_loadu_si128(q + 2));
    const uint64_t d = (uint32_t)_mm_movemask_epi8(_mm_loadu_si128(q + 3));
    return a | b << 16 | c << 32 | d << 48;
  }
};

}  // namespace

int32_t ConvertSse2(const unsigned char* samples, int32_t from, int32_t to, Pairing* p,
                    unsigned char* out, const UnitTable* t, int32_t* scratch) {
  return ScanConvert<Sse2>(samples, from, to, p, out, t, scratch);
}

void ConvertChunkSse2(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                      const UnitTable* t, int32_t* scratch, ChunkWaves* w) {
  ScanChunk<Sse2>(s, count, high, out, t, scratch, w);
}

#endif  // VORDAXIL_X86_KERNELS
