// The card library's guide (sb/README.md) and vordaxil-sb(3) tried as a first
// program would try them, against the installed headers alone: every answer
// the guide gives to a first user's question, checked on the model. Prints
// one line per answer that does not hold and exits 1, or says they all do.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <vordaxil/model/pc.h>
#include <vordaxil/sb.h>

namespace {

int wrong = 0;

void Check(bool holds, const char* answer) {
  if (holds) return;
  std::printf("the guide says, but the model does not: %s\n", answer);
  ++wrong;
}

}  // namespace

int main() {
  pcmodel::Pc pc;
  pcmodel::Dsp& card = pc.InstallCard({.base = 0x240, .irq = 7, .dma = 3});

  // A card set by hand, without BLASTER.
  SB_Base = 0x240;
  SB_Irq = 7;
  SB_Dma = 3;
  SB_SetPorts();
  Check(P_Read == 0x24A && P_Write == 0x24C && P_Data == 0x24E,
        "SB_SetPorts sets P_Read, P_Write and P_Data to the base + 0x0A, 0x0C and 0x0E");
  Check(SB_DSPReset() == 1, "SB_DSPReset gives 1 when the DSP at SB_Base answers");

  // Direct output is heard only with the speaker on.
  SB_PlayByte(0x90);
  Check(card.Output().empty() && card.muted_bytes() == 1,
        "a byte played with the speaker off is counted in muted_bytes() and is not in Output()");
  SB_Speaker(1);
  SB_PlayByte(0x91);
  const std::vector<uint8_t>& out = card.Output();
  Check(out.size() == 1 && out[0] == 0x91, "SB_PlayByte after SB_Speaker(1) reaches Output()");
  SB_Speaker(0);

  // One block: no SB_Speaker before it, no SB_StopDMA after it.
  char* buf = SB_AllocBuffer();
  Check(buf != nullptr, "SB_AllocBuffer gives a buffer on the model");
  if (buf == nullptr) return 1;
  constexpr int kLength = 1000;
  for (int i = 0; i < kLength; ++i) buf[i] = static_cast<char>(i * 7);
  SB_SetIntHandler();
  SB_PlayDMA(buf, 22050, kLength);
  Check(card.time_constant() == 0xD3, "22050 Hz gives the time constant 256 - 1000000 / 22050");
  Check(card.SamplePeriod() == 45, "SamplePeriod() is 256 - the time constant, in microseconds");
  const uint64_t start = pc.clock.Now();
  Check(!pc.WaitUntil([] { return SB_DMAComplete != 0; }, 100),
        "WaitUntil gives false when the ticks run out first");
  Check(pc.clock.Now() - start == 100, "WaitUntil moves the clock by at most its ticks");
  Check(pc.WaitUntil([] { return SB_DMAComplete != 0; }, kLength * card.SamplePeriod()),
        "WaitUntil gives true once the predicate holds; a block of n samples takes n periods");
  Check(pc.cpu.Taken(SB_Irq + 8) == 1, "cpu.Taken(SB_Irq + 8) counts the interrupts taken");
  Check(out.size() == 1 + kLength && std::memcmp(out.data() + 1, buf, kLength) == 0,
        "the playback procedures switch the speaker on themselves");
  Check(card.speaker(), "the speaker stays on after a single block");
  Check(card.transfer() == pcmodel::Dsp::Transfer::Idle, "a single block ends by itself");
  SB_ResetIntHandler();

  // The buffer given back: nothing catches a read of it while the Pc exists.
  const char kept = buf[10];
  SB_FreeBuffer();
  Check(pc.dos.Blocks().empty(), "after SB_FreeBuffer, pc.dos.Blocks() lists the block no more");
  Check(buf[10] == kept, "on the model the freed buffer's bytes stay and read as before");
  SB_FreeBuffer();
  Check(pc.dos.Calls().size() == 2, "a second SB_FreeBuffer does nothing");

  if (wrong == 0) std::printf("every answer of the guide holds on the model\n");
  return wrong == 0 ? 0 : 1;
}
