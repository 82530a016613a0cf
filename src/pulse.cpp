// Half-wave measurement. A half-wave is a maximal run of samples on one side
// of the mid-line: 128 to 255 is high, 0 to 127 low. Every crossing ends a
// half-wave; there is no filtering or dead band.
#include <climits>
#include <cstdint>

#include "vordaxil.h"

int32_t cur = 0;
int32_t last = 0;

namespace {

constexpr double kClockHz = 985248.0;  // PAL C64 processor clock
constexpr unsigned char kHighBit = 0x80;

bool IsHigh(int32_t i) { return (static_cast<unsigned char>(raw[i]) & kHighBit) != 0; }

}  // namespace

int GetPulse() {
  last = cur;
  if (cur >= rawlen) return 0;
  const bool high = IsHigh(cur);
  while (cur < rawlen && IsHigh(cur) == high) ++cur;
  return cur - last;
}

int PulseLen(int pulse) {
  // A TAP unit is 8 clock cycles. Multiplying before dividing, both in double
  // precision, gives the exact truncated quotient pulse * 985248 / (8 * rate)
  // for every rate the reader accepts; dividing first loses one unit at some
  // rates (a one-second half-wave at 11111 Hz).
  if (rate < 1 || rate > kMaxRate) return INT_MAX;  // refused by the reader
  if (pulse <= 0) return 0;
  double q = static_cast<double>(pulse) * kClockHz / static_cast<double>(rate << 3);
  // A half-wave beyond the int range is still a wave of 256 units or more.
  if (q >= 2147483647.0) return INT_MAX;
  return static_cast<int>(q);
}
