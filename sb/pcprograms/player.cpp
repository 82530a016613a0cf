#include "player.h"

#include "machine.h"
#include "sb.h"

namespace {

constexpr uint8_t kSilence = 0x80;
constexpr uint32_t kMillisecondsPerSecond = 1000;
constexpr uint32_t kTrailingSilenceDivisor = 10;  // a tenth of a second
// A half that takes twice its length and this much more has stalled.
constexpr uint32_t kStallSlackMs = 200;

struct Feed {
  const uint8_t* samples;
  uint32_t count;
  uint32_t next;

  void Fill(char* dst, int n) {
    for (int i = 0; i < n; ++i)
      dst[i] = static_cast<char>(next < count ? samples[next++] : kSilence);
  }
};

}  // namespace

// The flag is looked at with interrupts disabled and the wait is a halt that
// re-enables them, so its change cannot slip in between.
bool WaitForFlag(int value, uint32_t limit_ms) {
  const uint32_t start = baremetal::Milliseconds();
  for (;;) {
    _disable();
    if (SB_DMAComplete == value) break;
    if (baremetal::Milliseconds() - start > limit_ms) {
      _enable();
      return false;
    }
    baremetal::Idle();
  }
  _enable();
  return true;
}

PlayResult PlayRecording(const uint8_t* samples, uint32_t count, int rate, char* buf, int len,
                         HalfObserver* observer) {
  const int half = len / 2;
  const uint32_t total = count + (static_cast<uint32_t>(rate) + kTrailingSilenceDivisor - 1) /
                                     kTrailingSilenceDivisor;
  const uint32_t halves = (total + half - 1) / half;
  const uint32_t limit_ms =
      2 * static_cast<uint32_t>(half) * kMillisecondsPerSecond / static_cast<uint32_t>(rate) +
      kStallSlackMs;

  Feed feed{samples, count, 0};
  feed.Fill(buf, half);
  feed.Fill(buf + half, half);

  PlayResult result{};
  const uint32_t interrupts = baremetal::InterruptsTaken(SB_Irq);
  const uint32_t start = baremetal::Milliseconds();
  SB_PlayAIDMA(buf, rate, len);
  int seen = SB_DMAComplete;
  while (result.halves < halves) {
    if (!WaitForFlag(seen ? 0 : 1, limit_ms)) {
      result.stalled = true;
      break;
    }
    seen = SB_DMAComplete;
    if (observer != nullptr) observer->Changed(seen);
    // A change to 1 ends the first half, a change to 0 the second.
    feed.Fill(seen ? buf : buf + half, half);
    if (observer != nullptr) observer->Refilled(seen);
    ++result.halves;
  }
  result.interrupts = baremetal::InterruptsTaken(SB_Irq) - interrupts;
  SB_StopDMA();
  result.milliseconds = baremetal::Milliseconds() - start;
  result.stop_interrupts = baremetal::InterruptsTaken(SB_Irq) - interrupts - result.interrupts;
  return result;
}
