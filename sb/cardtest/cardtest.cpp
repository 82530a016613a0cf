// cardtest: runs the card library on a PC (QEMU's, under the host's
// emulated-pc tests) and reports what it saw on the serial console, one
// line per step: the step's name, then key=value facts. The host decides
// what the facts must be; the program only stops early where a step cannot
// go on (no card, a flag that never changes).
//
// The step list is chosen by CARDTEST on the kernel command line:
//   detect       SB_Detect from BLASTER, then SB_DetectBase
//   single       one block by SB_PlayDMA
//   stream       the boot module's recording by SB_PlayAIDMA, the stop, a
//                block after the stop, the handler's removal and the buffer
//   unsupported  what QEMU's card does not do: direct I/O, the speaker,
//                recording, and the reset that brings the DSP back
#include <cstdlib>
#include <cstring>

#include "machine.h"
#include "module.h"
#include "pattern.h"
#include "player.h"
#include "sb.h"

namespace {

using baremetal::Printf;
using namespace cardtest;

constexpr int kStreamBufferBytes = 8192;
constexpr int kSingleRate = 22050;
constexpr uint8_t kSilence = 0x80;
constexpr uint8_t kUntouched = 0x5A;  // fill that recording would overwrite
constexpr int kRecordBytes = 256;
constexpr int kDirectBytes = 512;
constexpr int kServeBytes = 256;
constexpr uint32_t kBlockLimitMs = 3000;  // a block's interrupt comes within this
constexpr uint32_t kQuietMs = 300;        // time given to interrupts that must not come
constexpr uint32_t kHaltLookMs = 50;

// ---- The PC's controllers, where a step looks past the library ----------------------
constexpr unsigned kPicMask = 0x21;
constexpr unsigned kDmaSingleMask = 0x0A;
constexpr unsigned kDmaClearFlipFlop = 0x0C;
constexpr int kDmaMaskSet = 0x04;
constexpr unsigned kDosIrqVectorBase = 8;
constexpr unsigned kByteBits = 8;

constexpr uint16_t kDosBlockParagraphs = 0x0FFF;
constexpr uint8_t kScribble = 0xEE;
constexpr uint32_t kEbdaCheckBytes = 1024;

unsigned CardVector() { return SB_Irq + kDosIrqVectorBase; }
uint32_t Taken() { return baremetal::InterruptsTaken(SB_Irq); }

// The current address register of the card's channel.
unsigned DmaAddress() {
  outp(kDmaClearFlipFlop, 0);
  const unsigned low = static_cast<unsigned>(inp(SB_Dma * 2));
  return low | static_cast<unsigned>(inp(SB_Dma * 2)) << kByteBits;
}

bool WaitForFlag(int value, uint32_t limit_ms) {
  const uint32_t start = baremetal::Milliseconds();
  for (;;) {
    _disable();
    if (SB_DMAComplete == value) break;
    if (baremetal::Milliseconds() - start > limit_ms) {
      _enable();
      return false;
    }
    baremetal::Idle();
  }
  _enable();
  return true;
}

void FillPattern(char* buf, uint32_t seed, int pattern, int silence) {
  for (int i = 0; i < pattern; ++i) buf[i] = static_cast<char>(PatternByte(i, seed));
  memset(buf + pattern, kSilence, static_cast<size_t>(silence));
}

void FillNoise(char* buf, uint32_t seed, int noise, int silence) {
  Noise bytes(seed);
  for (int i = 0; i < noise; ++i) buf[i] = static_cast<char>(bytes.Next());
  memset(buf + noise, kSilence, static_cast<size_t>(silence));
}

// One single-cycle block: the flag right after the start and at the
// interrupt, the interrupts at once and after a quiet spell.
void PlayBlock(const char* step, char* buf, int rate, int bytes) {
  const uint32_t before = Taken();
  SB_DMAComplete = 1;
  const uint32_t start = baremetal::Milliseconds();
  SB_PlayDMA(buf, rate, bytes);
  const int start_flag = SB_DMAComplete;
  WaitForFlag(1, kBlockLimitMs);
  const uint32_t ms = baremetal::Milliseconds() - start;
  const int end_flag = SB_DMAComplete;
  const uint32_t at_end = Taken() - before;
  baremetal::Sleep(kQuietMs);
  Printf("%s bytes=%d rate=%d start_flag=%d end_flag=%d interrupts=%u later=%u ms=%u\n", step,
         bytes, rate, start_flag, end_flag, at_end, Taken() - before, ms);
}

bool FindCard() {
  const int found = SB_Detect();
  if (!found) Printf("card SB_Detect=0: no card where BLASTER says\n");
  return found;
}

char* Buffer() {
  char* buf = SB_AllocBuffer();
  Printf("buffer address=0x%X selector=0x%X\n", flat_address(buf), SB_sel);
  return buf;
}

int Detect() {
  const int result = SB_Detect();
  Printf("detect result=%d base=0x%X irq=%u dma=%u read=0x%X write=0x%X data=0x%X\n", result,
         SB_Base, SB_Irq, SB_Dma, P_Read, P_Write, P_Data);
  SB_Base = P_Read = P_Write = P_Data = 0;
  const uint16_t base = SB_DetectBase();
  Printf("probe result=0x%X base=0x%X read=0x%X write=0x%X data=0x%X\n", base, SB_Base, P_Read,
         P_Write, P_Data);
  return baremetal::kStatusDone;
}

int Single() {
  if (!FindCard()) return baremetal::kStatusFailed;
  char* buf = Buffer();
  if (buf == nullptr) return baremetal::kStatusFailed;
  FillPattern(buf, kSingleSeed, kPatternBytes, kSingleSilenceBytes);
  SB_SetIntHandler();
  PlayBlock("single", buf, kSingleRate, kPatternBytes + kSingleSilenceBytes);
  SB_ResetIntHandler();
  SB_FreeBuffer();
  return baremetal::kStatusDone;
}

uint32_t Checksum(const uint8_t* p, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum = sum * 31 + p[i];
  return sum;
}

uint32_t BootInfoChecksum() {
  const baremetal::MultibootInfo* info = baremetal::BootInfo();
  const char* cmdline = reinterpret_cast<const char*>(info->cmdline);
  return Checksum(reinterpret_cast<const uint8_t*>(info), sizeof *info) * 31 +
         Checksum(reinterpret_cast<const uint8_t*>(cmdline), strlen(cmdline)) * 7 +
         Checksum(reinterpret_cast<const uint8_t*>(info->mods_addr),
                  info->mods_count * sizeof(baremetal::MultibootModule));
}

// The byte at `offset` in the segment that `selector` describes.
uint8_t ReadThroughSelector(uint16_t selector, uint32_t offset) {
  uint8_t value;
  asm volatile("push %%fs\n\tmov %w1, %%fs\n\tmovb %%fs:(%2), %0\n\tpop %%fs"
               : "=q"(value)
               : "r"(selector), "r"(offset)
               : "memory");
  return value;
}

// Every DOS block there is, scribbled over: what the backend must not hand
// out (the boot module, the boot loader's information, the BIOS's data)
// must come through unchanged. Each block's selector reaches the block's
// first and last byte.
void ScribbleOverConventionalMemory(const baremetal::Module& module) {
  const uint32_t module_sum = Checksum(module.data, module.size);
  const uint32_t boot_sum = BootInfoChecksum();
  const auto* ebda = reinterpret_cast<const uint8_t*>(baremetal::ExtendedBiosDataArea());
  const uint32_t ebda_sum = Checksum(ebda, kEbdaCheckBytes);

  uint16_t selectors[baremetal::kBlockDescriptors];
  unsigned blocks = 0;
  bool selectors_read = true;
  uint16_t segment, selector;
  constexpr uint32_t kBlockBytes = kDosBlockParagraphs * 16u;
  while (blocks < baremetal::kBlockDescriptors &&
         dpmi_allocate_dos_block(kDosBlockParagraphs, &segment, &selector) == 0) {
    char* block = flat_pointer(uint32_t{segment} * 16);
    memset(block, kScribble, kBlockBytes);
    block[0] = static_cast<char>(blocks);
    block[kBlockBytes - 1] = static_cast<char>(~blocks);
    selectors_read = selectors_read && ReadThroughSelector(selector, 0) == static_cast<uint8_t>(blocks) &&
                     ReadThroughSelector(selector, kBlockBytes - 1) == static_cast<uint8_t>(~blocks);
    selectors[blocks++] = selector;
  }
  unsigned freed = 0;
  for (unsigned i = 0; i < blocks; ++i) freed += dpmi_free_dos_block(selectors[i]) == 0;
  Printf("memory blocks=%u freed=%u module_intact=%d boot_info_intact=%d ebda_intact=%d "
         "selectors_read=%d\n",
         blocks, freed, Checksum(module.data, module.size) == module_sum,
         BootInfoChecksum() == boot_sum, Checksum(ebda, kEbdaCheckBytes) == ebda_sum,
         selectors_read);
}

int Stream() {
  baremetal::Module module;
  uint32_t rate, count;
  const uint8_t* samples;
  if (!baremetal::BootModule(0, &module) ||
      !vocmodule::ReadHeader(module.data, module.size, &rate, &count, &samples) || rate == 0) {
    Printf("stream no recording in the boot module\n");
    return baremetal::kStatusNoInput;
  }
  if (!FindCard()) return baremetal::kStatusFailed;
  char* buf = Buffer();
  if (buf == nullptr) return baremetal::kStatusFailed;

  const far_routine before = _dos_getvect(CardVector());
  SB_SetIntHandler();
  Printf("install old_is_default=%d saved=%d installed=%d\n",
         before == baremetal::DefaultRoutine(SB_Irq), SB_OldIrq == before,
         _dos_getvect(CardVector()) == far_entry(SB_IntHandler));

  const PlayResult r = PlayRecording(samples, count, static_cast<int>(rate), buf, kStreamBufferBytes);
  Printf("stream samples=%u rate=%u halves=%u interrupts=%u stop_interrupts=%u stalled=%d ms=%u\n",
         count, rate, r.halves, r.interrupts, r.stop_interrupts, r.stalled, r.milliseconds);
  if (r.stalled) return baremetal::kStatusFailed;

  // SB_StopDMA has run: no interrupt more, and the DSP asks for no byte
  // more, which shows once the channel is unmasked again.
  uint32_t n = Taken();
  baremetal::Sleep(kQuietMs);
  Printf("stopped interrupts=%u\n", Taken() - n);
  n = Taken();
  const unsigned address = DmaAddress();
  outp(kDmaSingleMask, SB_Dma);
  baremetal::Sleep(kHaltLookMs);
  const unsigned later = DmaAddress();
  outp(kDmaSingleMask, SB_Dma + kDmaMaskSet);
  Printf("halted address=0x%X later=0x%X interrupts=%u\n", address, later, Taken() - n);

  // After a stop, whichever command the stream started with, a new block
  // plays and interrupts once.
  FillPattern(buf, kRestartSeed, kPatternBytes, kRestartSilenceBytes);
  PlayBlock("restart", buf, static_cast<int>(rate), kPatternBytes + kRestartSilenceBytes);

  SB_ResetIntHandler();
  Printf("restore restored=%d masked=%d\n", _dos_getvect(CardVector()) == before,
         (inp(kPicMask) >> SB_Irq) & 1);
  // The restored routine serves the card's next interrupt; the library's
  // handler, which would set the flag, does not run.
  memset(buf, kSilence, kServeBytes);
  n = Taken();
  SB_PlayDMA(buf, static_cast<int>(rate), kServeBytes);
  baremetal::Sleep(kQuietMs);
  Printf("served interrupts=%u flag=%d\n", Taken() - n, SB_DMAComplete);
  (void)inp(P_Data);  // the restored routine did not acknowledge at the DSP
  outp(kPicMask, inp(kPicMask) | (1 << SB_Irq));

  const uint32_t first = flat_address(buf);
  const uint16_t first_selector = SB_sel;
  SB_FreeBuffer();
  char* again = SB_AllocBuffer();
  Printf("realloc first=0x%X again=0x%X same_selector=%d\n", first, flat_address(again),
         SB_sel == first_selector);
  SB_FreeBuffer();
  ScribbleOverConventionalMemory(module);
  return baremetal::kStatusDone;
}

int Unsupported() {
  if (!FindCard()) return baremetal::kStatusFailed;
  char* buf = Buffer();
  if (buf == nullptr) return baremetal::kStatusFailed;
  SB_SetIntHandler();

  Noise direct(kDirectSeed);
  for (int i = 0; i < kDirectBytes; ++i) SB_PlayByte(direct.Next());
  Printf("direct_output bytes=%d\n", kDirectBytes);
  Printf("direct_input value=0x%X\n", SB_SampleByte());

  // The speaker is switched off while the block plays.
  FillNoise(buf, kSpeakerSeed, kPatternBytes, kSingleSilenceBytes);
  uint32_t n = Taken();
  SB_PlayDMA(buf, kSingleRate, kPatternBytes + kSingleSilenceBytes);
  SB_Speaker(0);
  WaitForFlag(1, kBlockLimitMs);
  Printf("speaker_off interrupts=%u end_flag=%d\n", Taken() - n, SB_DMAComplete);

  memset(buf, kUntouched, kRecordBytes);
  n = Taken();
  SB_SampleDMA(buf, kSingleRate, kRecordBytes);
  baremetal::Sleep(kQuietMs);
  unsigned changed = 0;
  for (int i = 0; i < kRecordBytes; ++i) changed += static_cast<uint8_t>(buf[i]) != kUntouched;
  Printf("recording interrupts=%u flag=%d changed=%u\n", Taken() - n, SB_DMAComplete, changed);
  SB_StopDMA();

  Printf("reset result=%d\n", SB_DSPReset());
  memset(buf, kSilence, kServeBytes);
  PlayBlock("after_reset", buf, kSingleRate, kServeBytes);
  SB_ResetIntHandler();
  SB_FreeBuffer();
  return baremetal::kStatusDone;
}

}  // namespace

int main() {
  const char* step = getenv("CARDTEST");
  int status;
  if (step == nullptr) {
    Printf("cardtest: CARDTEST names no steps\n");
    status = baremetal::kStatusNoInput;
  } else if (strcmp(step, "detect") == 0) {
    status = Detect();
  } else if (strcmp(step, "single") == 0) {
    status = Single();
  } else if (strcmp(step, "stream") == 0) {
    status = Stream();
  } else if (strcmp(step, "unsupported") == 0) {
    status = Unsupported();
  } else {
    Printf("cardtest: unknown steps %s\n", step);
    status = baremetal::kStatusNoInput;
  }
  Printf("cardtest: end, status %d\n", status);
  return status;
}
