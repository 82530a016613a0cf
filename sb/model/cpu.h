// The processor as far as interrupts go: the interrupt flag, the table of
// protected-mode interrupt routines that _dos_getvect and _dos_setvect read
// and write, and the taking of a hardware interrupt.
//
// An interrupt is taken at an instruction boundary, that is whenever the
// clock has made a step, while IF is set and the 8259 has a request. Taking
// it acknowledges the 8259, clears IF and calls the routine of the vector;
// the routine's interrupt return sets IF again. While a routine runs, IF is
// clear, so routines never nest.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "../platform.h"

namespace pcmodel {

class Pic8259;

class Cpu {
 public:
  static constexpr int kVectors = 256;
  // Code selectors: the program's own, and that of the extender's default
  // routines that serve the hardware vectors before anybody replaces them.
  static constexpr uint16_t kProgramCode = 0x0008;
  static constexpr uint16_t kExtenderCode = 0x0010;

  // One write of the vector table.
  struct VectorWrite {
    unsigned vector;
    far_routine routine;
    bool interrupts_enabled;
  };

  explicit Cpu(Pic8259& pic);
  void Reset();

  bool InterruptFlag() const { return interrupt_flag_; }
  void SetInterruptFlag(bool set);
  bool InInterrupt() const { return depth_ > 0; }

  far_routine GetVector(unsigned vector) const;
  void SetVector(unsigned vector, far_routine routine);
  const std::vector<VectorWrite>& VectorWrites() const { return vector_writes_; }

  // Takes a pending interrupt if one may be taken now.
  void Poll();
  // How often the routine of `vector` was entered.
  int Taken(unsigned vector) const { return taken_[vector]; }

 private:
  Pic8259& pic_;
  bool interrupt_flag_ = true;
  int depth_ = 0;
  std::array<far_routine, kVectors> vectors_{};
  std::array<int, kVectors> taken_{};
  std::vector<VectorWrite> vector_writes_;
};

}  // namespace pcmodel
