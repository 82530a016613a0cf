// TAP units per half-wave length. Once the rate is known, PulseLen is a
// function of the length alone, and one that never decreases as the length
// grows (a product and a quotient of positive numbers, each rounded to
// nearest, keep their order). A wave with a half of 256 units or more is
// written as 0 whatever its other half, so every length from the first one
// worth 256 units on gives the same byte, and a table that stops there
// answers for all of them. Each entry is PulseLen's own result, so the
// table holds exactly what the reference computes; only at rates above
// about 31 MHz is the table too short, and PulseLen answers past its end.
#include "vordaxil.h"
#include "wavescan.h"

namespace {

constexpr int32_t kMaxLengths = 65536;
constexpr int kSaturated = 256;  // any half-wave from here on makes the overflow byte

uint32_t units[kMaxLengths];  // 32 bits each, as a vector gather reads them

}  // namespace

UnitTable BuildUnitTable() {
  UnitTable t{units, 0, false};
  for (int32_t n = 0; n < kMaxLengths; ++n) {
    const int v = PulseLen(n);
    units[n] = (uint32_t)(v >= kSaturated ? kSaturated : v);
    t.size = n + 1;
    if (v >= kSaturated) {
      t.saturated = true;
      break;
    }
  }
  return t;
}
