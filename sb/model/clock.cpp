/*
 * Moves model time from one due event to the next, looking over the attached chips again each
 * round, because an event or the hook may have changed what is due.
 */
#include "model/clock.h"

#include <algorithm>

namespace pcmodel {

void Clock::Attach(Timed* chip) { chips_.push_back(chip); }

void Clock::Detach(Timed* chip) {
  chips_.erase(std::remove(chips_.begin(), chips_.end(), chip), chips_.end());
}

void Clock::Advance(uint64_t ticks) {
  const uint64_t target = now_ + ticks;
  for (;;) {
    Timed* next = nullptr;
    uint64_t due = kNever;
    for (Timed* chip : chips_) {
      // On a tie the chip attached first runs first.
      if (chip->Due() < due) {
        due = chip->Due();
        next = chip;
      }
    }
    if (next == nullptr || due > target) break;
    // A nested advance from an interrupt routine may already have passed it.
    now_ = std::max(now_, due);
    next->Fire(now_);
    if (after_step_) after_step_();
  }
  now_ = std::max(now_, target);
  if (after_step_) after_step_();
}

}  // namespace pcmodel
