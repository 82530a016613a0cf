// Model time. One tick is one microsecond. Time moves only when something
// moves it: every port access costs one tick (the bus advances the clock after
// the access), and a test, or a caller that waits, advances it by hand. Timed
// chips (the DSP) are stepped to each of their events in order, and after
// every event the machine may take an interrupt, so an interrupt routine runs
// between two steps of the caller as on the real machine. Nothing depends on
// the host's own clock: every run is the same.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace pcmodel {

// A chip that acts on its own at points of model time.
class Timed {
 public:
  virtual ~Timed() = default;
  // Time of the next event, or Clock::kNever.
  virtual uint64_t Due() const = 0;
  // Runs the event due at `now`; it must move Due() past `now`.
  virtual void Fire(uint64_t now) = 0;
};

class Clock {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  uint64_t Now() const { return now_; }
  void Attach(Timed* chip);
  void Detach(Timed* chip);
  // Called after every event and at the end of every advance: where the
  // machine checks for an interrupt to take.
  void SetAfterStep(std::function<void()> hook) { after_step_ = std::move(hook); }

  // Moves time on by `ticks`, running every event that falls due on the way.
  // May be entered again from an interrupt routine run by the hook.
  void Advance(uint64_t ticks);

  void Reset() { now_ = 0; }

 private:
  uint64_t now_ = 0;
  std::vector<Timed*> chips_;
  std::function<void()> after_step_;
};

}  // namespace pcmodel
