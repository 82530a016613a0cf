// The model of the PC that the card library runs on in the host build: one
// object per chip, wired together, and the machine that the platform seam
// (platform.h, implemented in seam.cpp) talks to.
//
// A test creates one Pc; while it exists, every inp, outp, _disable,
// _enable, vector and DPMI call of the library goes to it. Only one may exist
// at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "bus.h"
#include "clock.h"
#include "cpu.h"
#include "dma8237.h"
#include "dsp.h"
#include "memory.h"
#include "pic8259.h"

namespace pcmodel {

class Pc {
 public:
  Pc();
  ~Pc();
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  // The machine the seam talks to; stops the run if there is none.
  static Pc& Current();

  // Plugs a card in; without one the card's ports are unowned and read 0xFF.
  Dsp& InstallCard(CardConfig config = {});
  Dsp* card() { return dsp_.get(); }
  const Dsp* card() const { return dsp_.get(); }

  // A waiting caller: advances time one tick at a time until `done()` holds
  // or `limit` ticks have passed. Whether it held.
  template <class Predicate>
  bool WaitUntil(Predicate done, uint64_t limit) {
    for (uint64_t t = 0; t < limit && !done(); ++t) clock.Advance(1);
    return done();
  }

  Clock clock;
  ConventionalMemory memory;
  DosAllocator dos;
  Pic8259 pic;
  Cpu cpu{pic};
  PortBus bus{clock, cpu};
  Dma8237 dma{memory};

 private:
  std::unique_ptr<Dsp> dsp_;
};

}  // namespace pcmodel
