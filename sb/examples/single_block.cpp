// One block of samples played by single-cycle DMA, on the model of the PC:
// the card found through BLASTER, a DMA buffer, the interrupt handler, one
// SB_PlayDMA, the wait for its end, and everything given back.
//
// On a PC the wait would be `while (!SB_DMAComplete) {}`. The model's time
// moves only when the program moves it, so here the wait is pc.WaitUntil.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vordaxil/model/pc.h>
#include <vordaxil/sb.h>

int main() {
  // While `pc` exists, every port access of the library goes to it.
  pcmodel::Pc pc;
  pcmodel::Dsp& card = pc.InstallCard({.base = 0x220, .irq = 5, .dma = 1});

  // On the host SB_Detect reads BLASTER from the process's environment.
  setenv("BLASTER", "A220 I5 D1", 1);
  if (!SB_Detect()) {
    std::printf("no card answers at the base BLASTER gives\n");
    return 1;
  }

  char* buf = SB_AllocBuffer();
  if (buf == nullptr) {
    std::printf("DOS has no block for the DMA buffer\n");
    return 1;
  }
  // A square wave: 8 samples high, 8 low.
  constexpr int kLength = 4000;
  constexpr int kRate = 11025;
  for (int i = 0; i < kLength; ++i) buf[i] = static_cast<char>((i / 8) % 2 ? 0xC0 : 0x40);

  SB_SetIntHandler();
  SB_PlayDMA(buf, kRate, kLength);
  // The DSP plays one sample every 256 - time constant microseconds, and
  // one tick of the model is a microsecond.
  const uint64_t period = card.SamplePeriod();
  const uint64_t started = pc.clock.Now();
  const bool ended = pc.WaitUntil([] { return SB_DMAComplete != 0; }, (kLength + 100) * period);
  const uint64_t took = pc.clock.Now() - started;
  SB_ResetIntHandler();

  const bool same = card.Output().size() == static_cast<size_t>(kLength) &&
                    std::memcmp(card.Output().data(), buf, kLength) == 0;
  SB_FreeBuffer();
  if (!ended || !same) {
    std::printf("the block did not play: %s, %zu of %d samples reached the card\n",
                ended ? "it ended" : "no end of block", card.Output().size(), kLength);
    return 1;
  }
  std::printf("played %d samples, asked at %d Hz: time constant 0x%02X, %u Hz played, "
              "%llu ms of model time, %d interrupt\n",
              kLength, kRate, card.time_constant(), static_cast<unsigned>(1000000 / period),
              static_cast<unsigned long long>(took / 1000), pc.cpu.Taken(SB_Irq + 8));
  return 0;
}
