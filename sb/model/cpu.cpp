/*
 * Keeps the interrupt flag and the vector table, and runs a hardware interrupt as an ordinary
 * function call inside Poll. SetInterruptFlag polls as soon as IF goes on, so a request held back
 * until then is taken before it returns.
 */
#include "model/cpu.h"

#include <cstdio>
#include <cstdlib>

#include "model/pic8259.h"

namespace pcmodel {

namespace {

constexpr unsigned kFirstIrqVector = Pic8259::kBiosVectorBase;
constexpr unsigned kIrqLines = 8;

// What serves a hardware vector that nobody claimed: end the interrupt at the
// controller and return.
void ExtenderDefaultRoutine() { outp(Pic8259::kCommandPort, Pic8259::kOcw2Eoi); }

}  // namespace

Cpu::Cpu(Pic8259& pic) : pic_(pic) { Reset(); }

void Cpu::Reset() {
  interrupt_flag_ = true;
  depth_ = 0;
  vectors_.fill(far_routine{nullptr, 0});
  for (unsigned v = kFirstIrqVector; v < kFirstIrqVector + kIrqLines; ++v)
    vectors_[v] = far_routine{ExtenderDefaultRoutine, kExtenderCode};
  taken_.fill(0);
  vector_writes_.clear();
}

void Cpu::SetInterruptFlag(bool set) {
  interrupt_flag_ = set;
  if (set) Poll();
}

far_routine Cpu::GetVector(unsigned vector) const {
  return vector < kVectors ? vectors_[vector] : far_routine{nullptr, 0};
}

void Cpu::SetVector(unsigned vector, far_routine routine) {
  // Logged before the range check: a write to vector 256 or above shows in the log but changes no
  // vector.
  vector_writes_.push_back({vector, routine, interrupt_flag_});
  if (vector < kVectors) vectors_[vector] = routine;
}

void Cpu::Poll() {
  while (interrupt_flag_ && pic_.HasRequest()) {
    const uint8_t vector = pic_.Acknowledge();
    const far_routine routine = vectors_[vector];
    if (routine.offset == nullptr) {
      std::fprintf(stderr, "pcmodel: interrupt on vector %u, which has no routine\n",
                   static_cast<unsigned>(vector));
      std::abort();
    }
    ++taken_[vector];
    // Cleared before the call, because port accesses in the routine advance the clock, whose hook
    // could otherwise take another request inside this one.
    interrupt_flag_ = false;
    ++depth_;
    routine.offset();
    --depth_;
    interrupt_flag_ = true;  // the interrupt return restores the flags
  }
}

}  // namespace pcmodel
