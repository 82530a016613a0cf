// cardtest: runs the card library on a PC (QEMU's or Bochs', under the
// host's emulated-pc tests) and reports what it saw on the serial console,
// one line per step: the step's name, then key=value facts. The host decides
// what the facts must be; the program only stops early where a step cannot
// go on (no card, a flag that never changes).
//
// The step list is chosen by CARDTEST on the kernel command line:
//   detect       SB_Detect from BLASTER, then SB_DetectBase
//   single       one block by SB_PlayDMA, the stop, a block after the stop
//   stream       the boot module's recording by SB_PlayAIDMA, the stop, a
//                block after the stop, the handler's removal and the buffer
//   pages        SB_AllocBuffer with its DOS block placed at several
//                offsets within a 64 KiB page, the longest block it promises
//                played from each, and starts that would leave the page
//   quirks       where emulated cards part ways: the 8237's terminal-count
//                bit, the card's line after resets, a request whose line
//                fell while masked, and the high-speed lock-out under a
//                stop without a reset
//   crossing     a transfer across a 64 KiB page, programmed by hand past
//                the library, to show what the PC does with one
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

constexpr int kAfterStopBytes = 4096;
constexpr int kQuirkBlockBytes = 2048;    // 93 ms at 22050 Hz
constexpr int kHighSpeedRate = 45454;     // time constant 0xEA: the high-speed command
constexpr uint32_t kLateMs = 300;         // a 93 ms block's interrupt is late by then

// ---- The PC's controllers, where a step looks past the library ----------------------
constexpr unsigned kPicMask = 0x21;
constexpr unsigned kDmaStatus = 0x08;     // read: terminal count (bits 0-3), requests
constexpr unsigned kDmaSingleMask = 0x0A;
constexpr unsigned kDmaMode = 0x0B;
constexpr unsigned kDmaClearFlipFlop = 0x0C;
constexpr int kDmaMaskSet = 0x04;
constexpr int kDmaModeSingleRead = 0x48;  // single transfer, memory to device
constexpr unsigned kDmaPage[4] = {0x87, 0x83, 0x81, 0x82};
constexpr unsigned kDosIrqVectorBase = 8;
constexpr unsigned kByteBits = 8;
constexpr unsigned kByteMask = 0xFF;

// ---- The DSP, for the bytes a step sends past the library ---------------------------
constexpr int kDspHaltDma = 0xD0;
constexpr int kDspSpeakerOff = 0xD3;
constexpr int kDspVersion = 0xE1;         // answers two bytes: major, minor
constexpr int kDspStatusBit = 0x80;
constexpr int kDspPolls = 100000;         // a DSP that takes or answers nothing by then won't

// ---- Pages and paragraphs -----------------------------------------------------------------
constexpr uint32_t kPage = 0x10000;
constexpr uint32_t kOffsetMask = kPage - 1;
constexpr uint32_t kParagraph = 16;
constexpr int kPromisedBytes = 0x5010;    // SB_AllocBuffer's room from its pointer
constexpr uint32_t kCrossingAt = 0x8000;  // where the crossing step's block starts in its page
constexpr int kCrossingBytes = 512;       // half of them before the page's end

constexpr uint16_t kBlockParagraphs = 0x0FFF;  // what SB_AllocBuffer asks DOS for
constexpr uint8_t kScribble = 0xEE;
constexpr uint32_t kEbdaCheckBytes = 1024;

unsigned CardVector() { return SB_Irq + kDosIrqVectorBase; }
uint32_t Taken() { return baremetal::InterruptsTaken(SB_Irq); }

unsigned ReadDmaAddressOnce() {
  outp(kDmaClearFlipFlop, 0);
  const unsigned low = static_cast<unsigned>(inp(SB_Dma * 2));
  return low | static_cast<unsigned>(inp(SB_Dma * 2)) << kByteBits;
}

// The current address register of the card's channel. It may move while it
// is read a byte at a time, and a carry between the two bytes gives an
// address 256 off; of two reads with the same high byte the second had no
// carry within it.
unsigned DmaAddress() {
  unsigned before = ReadDmaAddressOnce();
  for (;;) {
    const unsigned now = ReadDmaAddressOnce();
    if ((now >> kByteBits) == (before >> kByteBits)) return now;
    before = now;
  }
}

// A byte to the DSP by the write protocol, for the commands a step sends
// itself; false when the DSP never had room for it.
bool DspSend(int value) {
  for (int i = 0; i < kDspPolls; ++i) {
    if (!(inp(P_Write) & kDspStatusBit)) {
      outp(P_Write, value);
      return true;
    }
  }
  return false;
}

// A byte from the DSP, or -1 when none came within kDspPolls reads of the
// read-buffer status.
int DspAnswer() {
  for (int i = 0; i < kDspPolls; ++i)
    if (inp(P_Data) & kDspStatusBit) return inp(P_Read);
  return -1;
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
  // The stop after a finished block keeps the flag; nothing interrupts
  // after it, and the next block plays.
  const uint32_t n = Taken();
  SB_StopDMA();
  baremetal::Sleep(kQuietMs);
  Printf("stopped interrupts=%u flag=%d\n", Taken() - n, SB_DMAComplete);
  memset(buf, kSilence, kAfterStopBytes);
  PlayBlock("after_stop", buf, kSingleRate, kAfterStopBytes);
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
  constexpr uint32_t kBlockBytes = kBlockParagraphs * 16u;
  while (blocks < baremetal::kBlockDescriptors &&
         dpmi_allocate_dos_block(kBlockParagraphs, &segment, &selector) == 0) {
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

// Holds each change of the flag against the 8237: when the flag says a
// half has been played, the channel is in the other half, and it is still
// there once the played half has been refilled (the refill came in time).
// Each change comes with exactly one interrupt.
class HalfWatch : public HalfObserver {
 public:
  HalfWatch(const char* buf, int len)
      : start_(flat_address(buf) & kOffsetMask), half_(static_cast<unsigned>(len / 2)),
        taken_(Taken()) {}

  void Changed(int flag) override {
    const unsigned into = Into(flag);
    if (into > lead_) lead_ = into;
    out_of_step_ += into >= half_;
    const uint32_t now = Taken();
    uneven_ += now - taken_ != 1;
    taken_ = now;
  }
  void Refilled(int flag) override { late_ += Into(flag) >= half_; }

  unsigned out_of_step() const { return out_of_step_; }
  unsigned late() const { return late_; }
  unsigned uneven() const { return uneven_; }
  // How far into the other half the channel was at a change, at most.
  unsigned lead() const { return lead_; }

 private:
  // How far the channel is into the half after the one the flag says has
  // been played (the second after a change to 1, the first after one to 0);
  // half_ or more when it is not in that half.
  unsigned Into(int flag) const {
    return (DmaAddress() - start_ - (flag ? half_ : 0)) & kOffsetMask;
  }

  unsigned start_;
  unsigned half_;
  uint32_t taken_;
  unsigned out_of_step_ = 0;
  unsigned late_ = 0;
  unsigned uneven_ = 0;
  unsigned lead_ = 0;
};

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

  HalfWatch watch(buf, kStreamBufferBytes);
  const PlayResult r =
      PlayRecording(samples, count, static_cast<int>(rate), buf, kStreamBufferBytes, &watch);
  Printf("stream samples=%u rate=%u halves=%u interrupts=%u stop_interrupts=%u stalled=%d ms=%u "
         "out_of_step=%u late=%u uneven=%u lead=%u\n",
         count, rate, r.halves, r.interrupts, r.stop_interrupts, r.stalled, r.milliseconds,
         watch.out_of_step(), watch.late(), watch.uneven(), watch.lead());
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

// ---- DOS blocks placed in their page -----------------------------------------------------

// Where DOS puts the next block of kBlockParagraphs: one taken and given back.
bool NextBlock(uint16_t* segment) {
  uint16_t selector;
  return dpmi_allocate_dos_block(kBlockParagraphs, segment, &selector) == 0 &&
         dpmi_free_dos_block(selector) == 0;
}

// Makes DOS put the next block of kBlockParagraphs where its address has
// `offset` within its page: a spacer takes the memory from where that block
// would go now up to such an address at least a page further on. A spacer
// that large fits in no hole lower down, since such a hole could not take
// the block either. The spacer's selector; false when DOS did not play along.
bool PlaceNextBlock(uint32_t offset, uint16_t* spacer) {
  uint16_t next, segment;
  if (!NextBlock(&next)) return false;
  const uint32_t from = uint32_t{next} * kParagraph;
  uint32_t at = ((from + kPage) & ~kOffsetMask) + offset;
  if (at < from + kPage) at += kPage;
  const uint32_t paragraphs = (at - from) / kParagraph;
  return dpmi_allocate_dos_block(static_cast<uint16_t>(paragraphs), &segment, spacer) == 0 &&
         segment == next;
}

// Starts that leave the page the buffer's promised room ends with. Each is
// made with interrupts disabled, so that every port access counted is the
// library's own; the flag is set beforehand to what the start would change.
struct Refusal {
  const char* call;
  int skip;       // first byte: this far from the pointer
  int bytes;
  int flag_before;
  void (*start)(char* buf, int bytes);
};

const Refusal kRefusals[] = {
    {"SB_PlayDMA", 0, kPromisedBytes + 1, 0, [](char* b, int n) { SB_PlayDMA(b, kSingleRate, n); }},
    {"SB_SampleDMA", 0, kPromisedBytes + 1, 0, [](char* b, int n) { SB_SampleDMA(b, kSingleRate, n); }},
    {"SB_PlayAIDMA", 0, kPromisedBytes + 2, 1, [](char* b, int n) { SB_PlayAIDMA(b, kSingleRate, n); }},
    {"SB_InitDMA", 0, kPromisedBytes + 1, 0, [](char* b, int n) { SB_InitDMA(1, b, n, 0); }},
    {"SB_PlayDMA", kPromisedBytes - 1, 2, 0, [](char* b, int n) { SB_PlayDMA(b, kSingleRate, n); }},
};

void Refuse(char* buf) {
  for (const Refusal& r : kRefusals) {
    char* first = buf + r.skip;
    _disable();
    SB_DMAComplete = r.flag_before;
    const uint32_t before = baremetal::PortAccesses();
    r.start(first, r.bytes);
    const uint32_t ports = baremetal::PortAccesses() - before;
    const int flag = SB_DMAComplete;
    _enable();
    Printf("refused call=%s first=0x%X last=0x%X ports=%u flag=%d\n", r.call, flat_address(first),
           flat_address(first) + static_cast<uint32_t>(r.bytes) - 1, ports, flag);
  }
}

// Offsets within a page where the DOS block starts: the page's start, the
// middle, the last place SB_AllocBuffer leaves as it is (0x5010 bytes to the
// page's end), the first it moves, and beyond. The refusals run on the
// tightest one.
struct Placement {
  uint32_t offset;
  bool refusals;
};
constexpr Placement kPlacements[] = {
    {0x0000, false}, {0x5A30, false}, {0xAFF0, true}, {0xB000, false}, {0xD7C0, false}, {0xFFF0, false},
};

int Pages() {
  if (!FindCard()) return baremetal::kStatusFailed;
  SB_SetIntHandler();
  for (const Placement& p : kPlacements) {
    uint16_t spacer = 0, segment = 0;
    const bool placed = PlaceNextBlock(p.offset, &spacer) && NextBlock(&segment);
    char* buf = placed ? SB_AllocBuffer() : nullptr;
    Printf("placement offset=0x%X block=0x%X pointer=0x%X\n", p.offset,
           uint32_t{segment} * kParagraph, buf ? flat_address(buf) : 0);
    if (buf == nullptr) return baremetal::kStatusFailed;
    // The longest block the buffer promises: a PC that faults a transfer
    // across a page stops here if the pointer is wrong.
    memset(buf, kSilence, kPromisedBytes);
    PlayBlock("promised", buf, kSingleRate, kPromisedBytes);
    if (p.refusals) {
      Refuse(buf);
      PlayBlock("after_refusals", buf, kSingleRate, kQuirkBlockBytes);
    }
    SB_FreeBuffer();
    dpmi_free_dos_block(spacer);
  }
  SB_ResetIntHandler();
  return baremetal::kStatusDone;
}

// ---- Where emulated cards differ ---------------------------------------------------------------

// A block after something that may have left the card's line raised: the
// interrupts in the block's time, and after one read of the read-buffer
// status outside the handler.
void BlockAfterResets(const char* step, char* buf, uint32_t at_reset) {
  memset(buf, kSilence, kQuirkBlockBytes);
  const uint32_t n = Taken();
  SB_PlayDMA(buf, kSingleRate, kQuirkBlockBytes);
  baremetal::Sleep(kLateMs);
  const uint32_t in_time = Taken() - n;
  (void)inp(P_Data);
  baremetal::Sleep(kQuietMs);
  Printf("%s at_reset=%u interrupts=%u after_read=%u flag=%d\n", step, at_reset, in_time, Taken() - n,
         SB_DMAComplete);
}

int Quirks() {
  if (!FindCard()) return baremetal::kStatusFailed;
  char* buf = Buffer();
  if (buf == nullptr) return baremetal::kStatusFailed;
  SB_SetIntHandler();

  // The 8237's status after a block: terminal count for the channel, which
  // the read clears.
  (void)inp(kDmaStatus);
  memset(buf, kSilence, kQuirkBlockBytes);
  SB_PlayDMA(buf, kSingleRate, kQuirkBlockBytes);
  WaitForFlag(1, kBlockLimitMs);
  const int status = inp(kDmaStatus);
  const int again = inp(kDmaStatus);
  Printf("dma_status after_block=0x%X again=0x%X channel_bit=0x%X\n", status, again, 1u << SB_Dma);

  // Two resets in a row on an idle DSP, and one during normal
  // auto-initialised output, each followed by a block.
  uint32_t n = Taken();
  SB_DSPReset();
  SB_DSPReset();
  baremetal::Sleep(kHaltLookMs);
  BlockAfterResets("two_resets", buf, Taken() - n);
  memset(buf, kSilence, kStreamBufferBytes);
  SB_PlayAIDMA(buf, kSingleRate, kStreamBufferBytes);
  WaitForFlag(1, kBlockLimitMs);
  n = Taken();
  SB_DSPReset();
  baremetal::Sleep(kHaltLookMs);
  BlockAfterResets("reset_in_auto", buf, Taken() - n);

  // A block whose interrupt comes while the line is masked at the 8259,
  // acknowledged at the DSP before the line is unmasked again: whether the
  // 8259 still delivers the request whose line has fallen.
  memset(buf, kSilence, kQuirkBlockBytes);
  n = Taken();
  SB_PlayDMA(buf, kSingleRate, kQuirkBlockBytes);
  outp(kPicMask, inp(kPicMask) | (1 << SB_Irq));
  baremetal::Sleep(kLateMs);
  (void)inp(P_Data);
  outp(kPicMask, inp(kPicMask) & ~(1 << SB_Irq));
  baremetal::Sleep(kHaltLookMs);
  Printf("stale_request interrupts=%u\n", Taken() - n);

  // High-speed output ended by a stop that does not know the mode: the
  // halt, the speaker command, the channel masked and the flip-flop
  // cleared, and no reset. Then the DSP's version, and a new block. A DSP
  // that has taken the halt answers and plays the block; one that is locked
  // in high-speed mode does neither. It is left so: this step comes last.
  memset(buf, kSilence, kStreamBufferBytes);
  SB_PlayAIDMA(buf, kHighSpeedRate, kStreamBufferBytes);
  const bool played = WaitForFlag(1, kBlockLimitMs) && WaitForFlag(0, kBlockLimitMs);
  const bool sent = DspSend(kDspHaltDma) && DspSend(kDspSpeakerOff);
  outp(kDmaSingleMask, SB_Dma + kDmaMaskSet);
  outp(kDmaClearFlipFlop, 0);
  const bool asked = DspSend(kDspVersion);
  const int major = DspAnswer();
  const int minor = major >= 0 ? DspAnswer() : -1;
  Printf("plain_stop halves_played=%d sent=%d asked=%d answered=%d version=%d.%d\n", played ? 2 : 0,
         sent, asked, major >= 0, major, minor);
  memset(buf, kSilence, kQuirkBlockBytes);
  n = Taken();
  SB_DMAComplete = 1;
  SB_PlayDMA(buf, kSingleRate, kQuirkBlockBytes);
  baremetal::Sleep(kLateMs);
  Printf("start_after_plain_stop interrupts=%u flag=%d\n", Taken() - n, SB_DMAComplete);

  SB_ResetIntHandler();
  SB_FreeBuffer();
  return baremetal::kStatusDone;
}

// A block that starts 256 bytes before a page's end and goes on 256 bytes
// into the next page, programmed into the 8237 by hand (the library would
// refuse it). The block is a DOS block of its own, placed so that it holds
// both sides of the boundary.
int Crossing() {
  if (!FindCard()) return baremetal::kStatusFailed;
  uint16_t spacer, segment, selector;
  if (!PlaceNextBlock(kCrossingAt, &spacer) ||
      dpmi_allocate_dos_block(kBlockParagraphs, &segment, &selector) != 0) {
    Printf("crossing no DOS block where it is wanted\n");
    return baremetal::kStatusFailed;
  }
  const uint32_t page_end = (uint32_t{segment} * kParagraph & ~kOffsetMask) + kPage;
  const uint32_t first = page_end - kCrossingBytes / 2;
  memset(flat_pointer(first), kSilence, kCrossingBytes);
  SB_SetIntHandler();
  Printf("crossing first=0x%X last=0x%X\n", first, first + kCrossingBytes - 1);

  const unsigned count = kCrossingBytes - 1;
  outp(kDmaSingleMask, SB_Dma + kDmaMaskSet);
  outp(kDmaClearFlipFlop, 0);
  outp(kDmaMode, kDmaModeSingleRead + SB_Dma);
  outp(SB_Dma * 2, static_cast<int>(first & kByteMask));
  outp(SB_Dma * 2, static_cast<int>((first >> kByteBits) & kByteMask));
  outp(kDmaPage[SB_Dma & 3], static_cast<int>((first >> 16) & kByteMask));
  outp(SB_Dma * 2 + 1, static_cast<int>(count & kByteMask));
  outp(SB_Dma * 2 + 1, static_cast<int>(count >> kByteBits));
  outp(kDmaSingleMask, SB_Dma);
  outp(kPicMask, inp(kPicMask) & ~(1 << SB_Irq));
  const uint32_t n = Taken();
  SB_InitSBDMA(1, kSingleRate, kCrossingBytes);
  SB_DMAComplete = 0;
  WaitForFlag(1, kBlockLimitMs);
  baremetal::Sleep(kQuietMs);
  Printf("crossed interrupts=%u flag=%d address=0x%X\n", Taken() - n, SB_DMAComplete, DmaAddress());

  SB_ResetIntHandler();
  dpmi_free_dos_block(selector);
  dpmi_free_dos_block(spacer);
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
  } else if (strcmp(step, "pages") == 0) {
    status = Pages();
  } else if (strcmp(step, "quirks") == 0) {
    status = Quirks();
  } else if (strcmp(step, "crossing") == 0) {
    status = Crossing();
  } else if (strcmp(step, "unsupported") == 0) {
    status = Unsupported();
  } else {
    Printf("cardtest: unknown steps %s\n", step);
    status = baremetal::kStatusNoInput;
  }
  Printf("cardtest: end, status %d\n", status);
  return status;
}
