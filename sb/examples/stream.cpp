// A recording longer than the DMA buffer, streamed by auto-initialised DMA
// on the model of the PC. The 8237 cycles over the whole buffer by itself
// and the DSP interrupts after each half: at every change of SB_DMAComplete
// the program refills the half that has just been played while the other
// half plays. A change to 1 ends the first half, a change to 0 the second.
//
// On a PC each wait would be `while (SB_DMAComplete == seen) {}`; the
// model's time moves only when the program moves it, so here the wait is
// pc.WaitUntil.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <vordaxil/model/pc.h>
#include <vordaxil/sb.h>

namespace {

constexpr int kBuffer = 8192;
constexpr int kHalf = kBuffer / 2;
constexpr int kRate = 22050;
constexpr uint8_t kSilence = 0x80;

// Two and a half seconds of a rising tone, 8-bit unsigned.
std::vector<uint8_t> Recording() {
  std::vector<uint8_t> samples(55000);
  double phase = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    phase += 2 * 3.14159265358979 * (200.0 + i / 100.0) / kRate;
    samples[i] = static_cast<uint8_t>(128 + 100 * std::sin(phase));
  }
  return samples;
}

}  // namespace

int main() {
  pcmodel::Pc pc;
  pcmodel::Dsp& card = pc.InstallCard({.base = 0x220, .irq = 5, .dma = 1});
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

  const std::vector<uint8_t> recording = Recording();
  size_t fed = 0;
  // The half, filled from the recording and then with silence.
  auto fill = [&](int half) {
    for (int i = 0; i < kHalf; ++i)
      buf[half * kHalf + i] =
          static_cast<char>(fed < recording.size() ? recording[fed++] : kSilence);
  };
  fill(0);
  fill(1);

  SB_SetIntHandler();
  SB_PlayAIDMA(buf, kRate, kBuffer);
  const uint64_t half_ticks = kHalf * card.SamplePeriod();  // microseconds, as the model's ticks
  // Every half that holds samples, and one of silence behind them.
  const int halves = static_cast<int>((recording.size() + kHalf - 1) / kHalf) + 1;
  int seen = SB_DMAComplete;
  int played = 0;
  bool lost = false;
  while (played < halves) {
    if (!pc.WaitUntil([&] { return SB_DMAComplete != seen; }, 2 * half_ticks)) {
      lost = true;
      break;
    }
    seen = SB_DMAComplete;
    fill(seen ? 0 : 1);
    ++played;
  }
  SB_StopDMA();
  SB_ResetIntHandler();
  SB_FreeBuffer();

  const std::vector<uint8_t>& out = card.Output();
  const bool whole = out.size() >= recording.size() &&
                     std::equal(recording.begin(), recording.end(), out.begin());
  if (lost || !whole || card.starved() != 0) {
    std::printf("the stream broke: %d of %d halves, %zu samples out, %d periods without a sample\n",
                played, halves, out.size(), card.starved());
    return 1;
  }
  std::printf("streamed %zu samples through a buffer of %d bytes: %d halves, %d interrupts, "
              "no gap\n",
              recording.size(), kBuffer, played, pc.cpu.Taken(SB_Irq + 8));
  return 0;
}
