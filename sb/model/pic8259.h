// The first 8259A interrupt controller, left by the BIOS at vector base 8,
// edge triggered, fixed priority (line 0 highest).
//
// A rising edge on a line latches its request (IRR). A request is passed to
// the processor only while its line is unmasked (IMR) and no line of the same
// or higher priority is in service (ISR); the processor's acknowledge moves
// it from IRR to ISR, and it stays in service until an end of interrupt.
// The controller stays as the BIOS initialised it: a program that sends it a
// new initialisation sequence is not modelled (such a command is ignored).
#pragma once

#include <cstdint>

#include "bus.h"

namespace pcmodel {

class Pic8259 : public PortDevice {
 public:
  static constexpr uint16_t kCommandPort = 0x20;  // OCW2; reads IRR
  static constexpr uint16_t kDataPort = 0x21;     // OCW1: the interrupt mask (IMR)

  static constexpr uint8_t kOcw2Eoi = 0x20;
  static constexpr uint8_t kOcw2Specific = 0x40;
  static constexpr uint8_t kOcw2Level = 0x07;

  static constexpr uint8_t kBiosVectorBase = 0x08;
  // Timer, keyboard, cascade and floppy unmasked, as the BIOS leaves them;
  // lines 3, 4, 5 and 7, the sound card's usual ones among them, masked.
  static constexpr uint8_t kBiosMask = 0xB8;

  Pic8259() { Reset(); }
  void Reset();  // the state the BIOS leaves

  // The level of line `line` (0 to 7) as the device drives it.
  void SetLine(int line, bool level);

  // A request the processor would be interrupted for now.
  bool HasRequest() const;
  // The processor's acknowledge: the vector of the request taken.
  uint8_t Acknowledge();

  uint8_t irr() const { return irr_; }
  uint8_t isr() const { return isr_; }
  uint8_t imr() const { return imr_; }

  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

 private:
  int HighestRequest() const;  // line of the request to pass on, or -1

  uint8_t irr_ = 0;
  uint8_t isr_ = 0;
  uint8_t imr_ = 0;
  uint8_t lines_ = 0;  // current input levels, for edge detection
};

}  // namespace pcmodel
