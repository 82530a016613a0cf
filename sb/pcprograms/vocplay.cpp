// vocplay: plays a recording on a PC with a Sound Blaster through the card
// library, and reports on the serial console. The samples and the rate come
// from the boot module that vocmodule wrote on the host from a VOC file.
#include "machine.h"
#include "module.h"
#include "player.h"
#include "sb.h"

namespace {

constexpr int kBufferBytes = 8192;  // two halves of 4096 bytes
// Where SB_DetectBase finds the card, these are assumed: the usual jumpers.
constexpr uint8_t kProbedIrq = 5;
constexpr uint8_t kProbedDma = 1;

using baremetal::Printf;

}  // namespace

int main() {
  baremetal::Module module;
  uint32_t rate, count;
  const uint8_t* samples;
  if (!baremetal::BootModule(0, &module)) {
    Printf("vocplay: no recording: boot with the module that vocmodule writes\n");
    return baremetal::kStatusNoInput;
  }
  if (!vocmodule::ReadHeader(module.data, module.size, &rate, &count, &samples)) {
    Printf("vocplay: the boot module is not a recording written by vocmodule\n");
    return baremetal::kStatusNoInput;
  }
  if (count == 0 || rate == 0 || rate > 0x7FFFFFFF) {
    Printf("vocplay: the recording holds no samples to play (%u at %u Hz)\n", count, rate);
    return baremetal::kStatusNoInput;
  }

  if (SB_Detect()) {
    Printf("vocplay: card from BLASTER at 0x%X, IRQ %u, DMA %u\n", SB_Base, SB_Irq, SB_Dma);
  } else if (SB_DetectBase()) {
    SB_Irq = kProbedIrq;
    SB_Dma = kProbedDma;
    Printf("vocplay: card found at 0x%X; IRQ %u and DMA %u assumed\n", SB_Base, SB_Irq, SB_Dma);
  } else {
    Printf("vocplay: no Sound Blaster found\n");
    return baremetal::kStatusFailed;
  }

  char* buf = SB_AllocBuffer();
  if (buf == nullptr) {
    Printf("vocplay: no DOS memory for the DMA buffer\n");
    return baremetal::kStatusFailed;
  }
  SB_SetIntHandler();
  const PlayResult r = PlayRecording(samples, count, static_cast<int>(rate), buf, kBufferBytes);
  SB_ResetIntHandler();
  SB_FreeBuffer();

  Printf("vocplay: played %u samples at %u Hz: %u halves of %u bytes, %u interrupts "
         "and %u during the stop, %u ms\n",
         count, rate, r.halves, kBufferBytes / 2, r.interrupts, r.stop_interrupts, r.milliseconds);
  if (r.stalled) {
    Printf("vocplay: the card stopped interrupting after %u halves\n", r.halves);
    return baremetal::kStatusFailed;
  }
  Printf("vocplay: done\n");
  return baremetal::kStatusDone;
}
