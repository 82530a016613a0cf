// The bit-mask scan in portable 64-bit word code, and the choice of kernel.
// The portable kernel needs no instruction beyond plain integer arithmetic
// and builds everywhere; the SSE2, AVX2 and AVX-512 kernels
// (wavescan_sse2.cpp, wavescan_avx2.cpp, wavescan_avx512.cpp) exist on
// x86-64 only, and the wider two are chosen only where the processor says
// it has what they need.
#include <cstring>

#include "vordaxil.h"
#include "wavescan_kernel.h"

namespace {

struct Portable : BaselineKernel {
  // The classes of 8 samples: bit 7 of each byte moved down to bit 0, then
  // one multiplication gathers the eight bits into the top byte, sample 0
  // lowest. No two partial products meet, so nothing carries into it.
  static uint64_t Classes8(const unsigned char* p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return ((w >> 7) & 0x0101010101010101ULL) * 0x0102040810204080ULL >> 56;
  }
  static uint64_t Classes(const unsigned char* p) {
    uint64_t c = 0;
    for (int i = 0; i < 8; ++i) c |= Classes8(p + 8 * i) << (8 * i);
    return c;
  }
};

}  // namespace

ScanKernel WidestScanKernel() {
  for (ScanKernel k : {kScanAvx512, kScanAvx2, kScanSse2})
    if (CanRunScanKernel(k)) return k;
  return kScanPortable;
}

ScanKernel scankernel = WidestScanKernel();

int32_t ConvertPortable(const unsigned char* samples, int32_t from, int32_t to, Pairing* p,
                        unsigned char* out, const UnitTable* t, int32_t* scratch) {
  return ScanConvert<Portable>(samples, from, to, p, out, t, scratch);
}

void ConvertChunkPortable(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                          const UnitTable* t, int32_t* scratch, ChunkWaves* w) {
  ScanChunk<Portable>(s, count, high, out, t, scratch, w);
}

int32_t FinishConvert(Pairing* p, int32_t end1, int32_t end2, unsigned char* out,
                      const UnitTable* t) {
  // One pending start: its wave ends at end2. Two: the wave's second half
  // begins at the other, and it ends at end1.
  int32_t pos[4];
  int32_t m = 0;
  for (int32_t k = 0; k < p->npending; ++k) pos[m++] = p->pending[k];
  if (m == 0) return 0;
  pos[m++] = end1;
  pos[m++] = end2;
  unsigned char* o = out;
  Waves(pos, 0, m, o, *t);
  p->npending = 0;
  return (int32_t)(o - out);
}

bool CanRunScanKernel(ScanKernel k) {
  switch (k) {
    case kScanReference:
    case kScanPortable:
      return true;
#ifdef VORDAXIL_X86_KERNELS
    case kScanSse2:
      return true;
    case kScanAvx2:
      // Called from a static initializer too, before the run-time library
      // may have looked at the processor.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("popcnt");
#endif
#ifdef VORDAXIL_AVX512_KERNEL
    case kScanAvx512:
      // The run-time library counts these only where the system saves the
      // processor's 512-bit state.
      __builtin_cpu_init();
      return CanRunScanKernel(kScanAvx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
#endif
    default:
      return false;
  }
}

bool SelectScanKernel(ScanKernel k) {
  if (!CanRunScanKernel(k)) return false;
  scankernel = k;
  return true;
}

const char* ScanKernelName(ScanKernel k) {
  switch (k) {
    case kScanReference: return "reference";
    case kScanPortable: return "portable";
    case kScanSse2: return "sse2";
    case kScanAvx2: return "avx2";
    case kScanAvx512: return "avx512";
  }
  return "?";
}

int32_t Convert(const unsigned char* samples, int32_t from, int32_t to, Pairing* p, unsigned char* out,
                const UnitTable* t, int32_t* scratch) {
  switch (scankernel) {
#ifdef VORDAXIL_X86_KERNELS
#ifdef VORDAXIL_AVX512_KERNEL
    case kScanAvx512: return ConvertAvx512(samples, from, to, p, out, t, scratch);
#endif
    case kScanAvx2: return ConvertAvx2(samples, from, to, p, out, t, scratch);
    case kScanSse2: return ConvertSse2(samples, from, to, p, out, t, scratch);
#endif
    default: return ConvertPortable(samples, from, to, p, out, t, scratch);
  }
}

void ConvertChunk(const unsigned char* s, int32_t count, uint32_t high, unsigned char* const out[2],
                  const UnitTable* t, int32_t* scratch, ChunkWaves* w) {
  switch (scankernel) {
#ifdef VORDAXIL_X86_KERNELS
#ifdef VORDAXIL_AVX512_KERNEL
    case kScanAvx512: return ConvertChunkAvx512(s, count, high, out, t, scratch, w);
#endif
    case kScanAvx2: return ConvertChunkAvx2(s, count, high, out, t, scratch, w);
    case kScanSse2: return ConvertChunkSse2(s, count, high, out, t, scratch, w);
#endif
    default: return ConvertChunkPortable(s, count, high, out, t, scratch, w);
  }
}
