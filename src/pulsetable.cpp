// TAP units per half-wave length. Once the rate is known, PulseLen is a
// function of the length alone, and one that never decreases as the length
// grows (a product and a quotient of positive numbers, each rounded to
// nearest, keep their order). A wave with a half of 256 units or more is
// written as 0 whatever its other half, so every length from the first one
// worth 256 units on gives the same byte, and a table that stops there
// answers for all of them. Each entry is PulseLen's own result, so the
// table holds exactly what the reference computes; only at rates above
// about 31 MHz is the table too short, and PulseLen answers past its end.
#include <cstdint>

#include "vordaxil.h"
#include "wavescan.h"

uint32_t pulseunits[kPulseUnitLengths];

namespace {

constexpr int kSaturated = 256;  // any half-wave from here on makes the overflow byte

// A multiplier and shift that give every entry of the table, where one of
// those tried does: PulseLen(n) is n * 123156 / rate rounded down, and a
// multiplication by 123156 * 2^shift / rate, rounded up, and a shift give
// the same for small n unless a quotient falls just short of a whole
// number. Whatever the reasoning, only the check of every entry decides.
void FindShift(UnitTable& t) {
  t.shifted = false;
  if (!t.saturated || rate < 1) return;
  const uint64_t last = (uint64_t)t.size - 1;
  for (int shift = 31; shift >= 8; --shift) {
    const uint64_t mul = ((uint64_t)123156 << shift) / (uint64_t)rate + 1;
    if (mul > UINT32_MAX || last * mul > UINT32_MAX) continue;
    bool all = true;
    for (uint64_t length = 0; length <= last && all; ++length) {
      const uint64_t v = length * mul >> shift;
      all = pulseunits[length] < kSaturated ? v == pulseunits[length] : v >= kSaturated;
    }
    if (all) {
      t.shifted = true;
      t.mul = (uint32_t)mul;
      t.shift = shift;
      return;
    }
  }
}

}  // namespace

UnitTable BuildUnitTable() {
  UnitTable t{pulseunits, 0, false, false, 0, 0};
  for (int32_t length = 0; length < kPulseUnitLengths; ++length) {
    const int v = PulseLen(length);
    pulseunits[length] = (uint32_t)(v >= kSaturated ? kSaturated : v);
    t.size = length + 1;
    if (v >= kSaturated) {
      t.saturated = true;
      break;
    }
  }
  FindShift(t);
  return t;
}
