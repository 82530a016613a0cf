// Sound Blaster driver library: detection, DSP reset and direct I/O, the DMA
// buffer, 8237 and DSP set-up, the interrupt handler and its vector.
#include "sb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

uint16_t SB_Base;
uint16_t P_Read;
uint16_t P_Write;
uint16_t P_Data;
uint8_t SB_Irq;
uint8_t SB_Dma;

uint16_t SB_sel;
far_routine SB_OldIrq;
volatile int SB_DMAComplete;
bool SB_HighSpeed;

namespace {

// ---- DSP: ports as offsets from the base port --------------------------------
constexpr uint16_t kDspReset = 0x06;
constexpr uint16_t kDspReadData = 0x0A;
constexpr uint16_t kDspWriteData = 0x0C;   // read: write-buffer status
constexpr uint16_t kDspReadStatus = 0x0E;  // read: read-buffer status, 8-bit IRQ acknowledge

// ---- DSP: values and status bits ---------------------------------------------
constexpr int kDspResetAssert = 1;
constexpr int kDspResetRelease = 0;
constexpr int kDspReadyByte = 0xAA;     // answer to a completed reset
constexpr int kDspWriteBusy = 0x80;     // write-buffer status: no room for a byte
constexpr int kDspReadAvailable = 0x80; // read-buffer status: a byte waits at P_Read

// ---- DSP: commands -------------------------------------------------------------
constexpr int kDspDirectDac = 0x10;        // + 1 byte: play it as one sample
constexpr int kDspDmaDacSingle = 0x14;     // + length - 1, low then high
constexpr int kDspDirectAdc = 0x20;        // one sample appears at P_Read
constexpr int kDspDmaAdcSingle = 0x24;     // + length - 1, low then high
constexpr int kDspTimeConstant = 0x40;     // + time constant
constexpr int kDspBlockSize = 0x48;        // + block size - 1, low then high
constexpr int kDspDmaDacAuto = 0x1C;
constexpr int kDspDmaDacAutoHighSpeed = 0x90;
constexpr int kDspHaltDma = 0xD0;
constexpr int kDspSpeakerOn = 0xD1;
constexpr int kDspSpeakerOff = 0xD3;

// ---- DSP: reset, probing and rates ---------------------------------------------
// The DSP wants the reset line held for at least 3 microseconds before it is
// released. Without a timer the pause is counted in loop iterations; the
// volatile counter keeps the optimiser from deleting the loop.
// Nothing this project runs proves the pause, since it makes no port access:
// the host model's time moves only with port accesses, so its DSP sees the
// two writes one tick apart with or without it, and the emulated cards of
// QEMU and Bochs take a reset at once. Only a real card can show a reset
// released too early. Keep the pause.
constexpr int32_t kResetPauseLoops = 100000;
constexpr int kResetReadAttempts = 100;
constexpr uint16_t kProbeFirst = 0x210;
constexpr uint16_t kProbeEnd = 0x270;
constexpr uint16_t kProbeStep = 0x10;
constexpr int32_t kTimeConstantClock = 1000000;  // time constant = 256 - clock / rate
constexpr int32_t kTimeConstantBase = 256;
constexpr int kHighSpeedAbove = 22050;           // the normal auto-init command's ceiling

// ---- 8237 DMA controller (first, channels 0 to 3) ------------------------------
constexpr unsigned kDmaSingleMask = 0x0A;
constexpr unsigned kDmaModeRegister = 0x0B;
constexpr unsigned kDmaClearFlipFlop = 0x0C;
constexpr int kDmaMaskSet = 0x04;           // single mask: set the channel's mask bit
constexpr int kDmaModeSingle = 0x40;        // single transfer mode
constexpr int kDmaModeAutoInit = 0x10;
constexpr int kDmaModeWriteMemory = 0x04;   // device to memory
constexpr int kDmaModeReadMemory = 0x08;    // memory to device
constexpr unsigned kDmaLastChannel = 3;
constexpr unsigned kDmaPageRegister[kDmaLastChannel + 1] = {0x87, 0x83, 0x81, 0x82};
constexpr uint32_t kDmaPageSize = 0x10000;  // the address register's reach
constexpr uint32_t kDmaOffsetMask = kDmaPageSize - 1;
constexpr uint32_t kDmaAddressLimit = 0x1000000;  // 8-bit page register: first 16 MiB
constexpr int kDmaMaxLength = 0x10000;

constexpr unsigned DmaAddressPort(unsigned channel) { return channel * 2; }
constexpr unsigned DmaCountPort(unsigned channel) { return channel * 2 + 1; }

// ---- 8259 interrupt controller (first) -------------------------------------------
constexpr unsigned kPicCommand = 0x20;
constexpr unsigned kPicMask = 0x21;
constexpr int kPicEoi = 0x20;               // non-specific end of interrupt
constexpr unsigned kPicLastLine = 7;
constexpr unsigned kPicVectorBase = 8;      // DOS: IRQ 0 to 7 at vectors 8 to 15

// ---- DOS block for the DMA buffer ------------------------------------------------
// 4095 paragraphs, 65520 bytes: as much as one real-mode segment reaches.
// Wherever DOS puts the block, one 64 KiB page holds at least 0x5010 bytes of
// it from the pointer that SB_AllocBuffer returns.
constexpr uint16_t kBufferParagraphs = 0x0FFF;
constexpr uint32_t kParagraphBytes = 16;
// From this offset on fewer than 0x5000 bytes remain before the next page.
constexpr uint32_t kBufferMoveFrom = 0xB000;

constexpr unsigned kByteMask = 0xFF;
constexpr unsigned kByteBits = 8;
constexpr unsigned kDmaPageShift = 16;       // page register: address bits 16 to 23

uint16_t Port16(unsigned port) { return static_cast<uint16_t>(port); }
constexpr int LowByte(unsigned value) { return static_cast<int>(value & kByteMask); }
constexpr int HighByte(unsigned value) { return static_cast<int>((value >> kByteBits) & kByteMask); }

void SB_ResetPause() {
  volatile int32_t i = 0;
  while (i < kResetPauseLoops) i = i + 1;
}

// DSP write protocol: every byte waits for room of its own.
void SB_WriteDSP(int value) {
  while (inp(P_Write) & kDspWriteBusy) {
  }
  outp(P_Write, value);
}

unsigned char SB_ReadDSP() {
  while (!(inp(P_Data) & kDspReadAvailable)) {
  }
  return static_cast<unsigned char>(inp(P_Read));
}

// A 16-bit DSP parameter goes low byte first.
void SB_WriteDSPWord(unsigned value) {
  SB_WriteDSP(LowByte(value));
  SB_WriteDSP(HighByte(value));
}

// Rates above the clock give 256 - 0, whose low 8 bits are 0; rates below
// 3907 wrap likewise. Both are what the card is sent.
int SB_TimeConstant(int Rate) {
  return LowByte(static_cast<unsigned>(kTimeConstantBase - kTimeConstantClock / Rate));
}

const char* SB_FindField(const char* text, char upper, char lower) {
  const char* p = strchr(text, upper);
  return p ? p : strchr(text, lower);
}

bool SB_IrqSupported() { return SB_Irq <= kPicLastLine; }

// The channel can reach `len` bytes at `buf` in one page with one count.
bool SB_DmaReaches(const char* buf, int len, int least) {
  if (SB_Dma > kDmaLastChannel || buf == nullptr) return false;
  if (len < least || len > kDmaMaxLength) return false;
  const uint32_t first = flat_address(buf);
  const uint32_t last = first + static_cast<uint32_t>(len - 1);
  return last >= first && last < kDmaAddressLimit &&
         (first & ~kDmaOffsetMask) == (last & ~kDmaOffsetMask);
}

bool SB_StartAllowed(const char* buf, int Rate, int len, int least) {
  return SB_IrqSupported() && Rate > 0 && SB_DmaReaches(buf, len, least);
}

void SB_UnmaskIrq() {
  outp(kPicMask, inp(kPicMask) & ~(1 << SB_Irq));
}

}  // namespace

// ---- Card detection and direct DSP I/O ---------------------------------------------

int SB_DSPReset() {
  SB_HighSpeed = false;
  outp(Port16(SB_Base + kDspReset), kDspResetAssert);
  SB_ResetPause();  // no test can see it: see kResetPauseLoops
  outp(Port16(SB_Base + kDspReset), kDspResetRelease);
  // The answer is read without asking the read-buffer status first.
  for (int i = 0; i < kResetReadAttempts; i++) {
    if (inp(Port16(SB_Base + kDspReadData)) == kDspReadyByte) return 1;
  }
  return 0;
}

void SB_SetPorts() {
  P_Read = Port16(SB_Base + kDspReadData);
  P_Write = Port16(SB_Base + kDspWriteData);
  P_Data = Port16(SB_Base + kDspReadStatus);
}

uint16_t SB_DetectBase() {
  for (SB_Base = kProbeFirst; SB_Base < kProbeEnd; SB_Base = SB_Base + kProbeStep) {
    if (SB_DSPReset()) break;
  }
  if (SB_Base == kProbeEnd) return 0;
  SB_SetPorts();
  return SB_Base;
}

// A letter whose text holds nothing the field's format converts counts as a
// missing letter: the result is 0 and that field and the later ones keep
// their values.
int SB_Detect() {
  const char* blaster = getenv("BLASTER");
  if (blaster == nullptr) return 0;

  const char* field = SB_FindField(blaster, 'A', 'a');
  unsigned short base;
  if (field == nullptr || sscanf(field + 1, "%3hx", &base) != 1) return 0;
  SB_Base = base;

  int value;
  field = SB_FindField(blaster, 'I', 'i');
  if (field == nullptr || sscanf(field + 1, "%d", &value) != 1) return 0;
  SB_Irq = static_cast<uint8_t>(LowByte(static_cast<unsigned>(value)));

  field = SB_FindField(blaster, 'D', 'd');
  if (field == nullptr || sscanf(field + 1, "%d", &value) != 1) return 0;
  SB_Dma = static_cast<uint8_t>(LowByte(static_cast<unsigned>(value)));

  SB_SetPorts();
  return SB_DSPReset();
}

void SB_Speaker(int t) { SB_WriteDSP(t ? kDspSpeakerOn : kDspSpeakerOff); }

unsigned char SB_SampleByte() {
  SB_WriteDSP(kDspDirectAdc);
  return SB_ReadDSP();
}

void SB_PlayByte(unsigned char p) {
  SB_WriteDSP(kDspDirectDac);
  SB_WriteDSP(p);
}

// ---- DMA buffer --------------------------------------------------------------------

// A failed allocation returns a null pointer and leaves SB_sel as it was, so a
// block obtained earlier can still be given back.
char* SB_AllocBuffer() {
  uint16_t seg;
  uint16_t sel;
  if (dpmi_allocate_dos_block(kBufferParagraphs, &seg, &sel) != 0) return nullptr;
  SB_sel = sel;
  uint32_t m = static_cast<uint32_t>(seg) * kParagraphBytes;
  // Too little of the block before the next page: start at that page instead.
  if ((m & kDmaOffsetMask) >= kBufferMoveFrom) m = (m + kDmaOffsetMask) & ~kDmaOffsetMask;
  return flat_pointer(m);
}

// Selector 0 names no block: a second call, or one after a failed
// allocation, gives nothing back.
void SB_FreeBuffer() {
  if (SB_sel == 0) return;
  dpmi_free_dos_block(SB_sel);
  SB_sel = 0;
}

// ---- 8237 and DSP set-up -------------------------------------------------------------

void SB_InitDMA(int PlayRec, char* buf, int len, int mode) {
  if (!SB_DmaReaches(buf, len, 1)) return;
  const uint32_t bufl = flat_address(buf);
  const unsigned DMAPag = LowByte(bufl >> kDmaPageShift);
  const unsigned DMAOff = bufl & kDmaOffsetMask;
  const unsigned count = static_cast<unsigned>(len - 1);

  int modebyte;
  if (!PlayRec)
    modebyte = kDmaModeSingle | kDmaModeWriteMemory;  // auto-init is for playback only
  else if (!mode)
    modebyte = kDmaModeSingle | kDmaModeReadMemory;
  else
    modebyte = kDmaModeSingle | kDmaModeAutoInit | kDmaModeReadMemory;

  // Mask the channel while it is programmed.
  outp(kDmaSingleMask, SB_Dma + kDmaMaskSet);
  // Clear the byte-pointer flip-flop: the next 16-bit register byte is the low one.
  outp(kDmaClearFlipFlop, 0);
  outp(kDmaModeRegister, modebyte + SB_Dma);
  // Offset within the page, low byte then high byte.
  outp(DmaAddressPort(SB_Dma), LowByte(DMAOff));
  outp(DmaAddressPort(SB_Dma), HighByte(DMAOff));
  outp(kDmaPageRegister[SB_Dma], DMAPag);
  // Count of transfers minus 1, low byte then high byte.
  outp(DmaCountPort(SB_Dma), LowByte(count));
  outp(DmaCountPort(SB_Dma), HighByte(count));
  // Unmask: the channel now answers the DSP's requests.
  outp(kDmaSingleMask, SB_Dma);
}

void SB_InitSBDMA(int PlayRec, int Rate, int len) {
  if (Rate <= 0 || len < 1 || len > kDmaMaxLength) return;
  SB_WriteDSP(kDspTimeConstant);
  SB_WriteDSP(SB_TimeConstant(Rate));
  SB_WriteDSP(PlayRec ? kDspDmaDacSingle : kDspDmaAdcSingle);
  // The DSP starts the transfer once it has the high byte.
  SB_WriteDSPWord(static_cast<unsigned>(len - 1));
}

// ---- Interrupt handler and vector ------------------------------------------------------

void SB_IntHandler() {
  SB_DMAComplete = SB_DMAComplete ? 0 : 1;
  // Reading the read-buffer status acknowledges the DSP's 8-bit interrupt;
  // without it the DSP raises no further one.
  (void)inp(P_Data);
  outp(kPicCommand, kPicEoi);
}

void SB_SetIntHandler() {
  if (!SB_IrqSupported()) return;
  _disable();
  SB_OldIrq = _dos_getvect(SB_Irq + kPicVectorBase);
  _dos_setvect(SB_Irq + kPicVectorBase, far_entry(SB_IntHandler));
  _enable();
}

void SB_ResetIntHandler() {
  if (!SB_IrqSupported()) return;
  _disable();
  _dos_setvect(SB_Irq + kPicVectorBase, SB_OldIrq);
  outp(kPicMask, inp(kPicMask) | (1 << SB_Irq));
  _enable();
}

// ---- Transfers ------------------------------------------------------------------------------

// SB_DMAComplete is cleared after the DSP has its start byte: a block so short
// that it ends before that would have its end go unnoticed.
void SB_PlayDMA(char* buf, int Rate, int Length) {
  if (!SB_StartAllowed(buf, Rate, Length, 1)) {
    SB_DMAComplete = 1;
    return;
  }
  SB_UnmaskIrq();
  SB_WriteDSP(kDspSpeakerOn);
  SB_InitDMA(1, buf, Length, 0);
  SB_InitSBDMA(1, Rate, Length);
  SB_DMAComplete = 0;
}

void SB_SampleDMA(char* buf, int Rate, int Length) {
  if (!SB_StartAllowed(buf, Rate, Length, 1)) {
    SB_DMAComplete = 1;
    return;
  }
  SB_UnmaskIrq();
  SB_InitDMA(0, buf, Length, 0);
  SB_InitSBDMA(0, Rate, Length);
  SB_DMAComplete = 0;
}

// A DSP in high-speed mode would lose the halt and the speaker command, and
// the next start after them: a reset first takes it out of that mode. Some
// DSPs stop the transfer at that reset, others only leave high-speed mode
// and go on in normal mode until the halt that follows. A reset is sent
// only then: on some cards a second reset in a row, or one during normal
// output, leaves the interrupt line raised and loses the next interrupt.
void SB_StopDMA() {
  if (SB_HighSpeed) SB_DSPReset();
  SB_WriteDSP(kDspHaltDma);
  SB_WriteDSP(kDspSpeakerOff);
  if (SB_Dma > kDmaLastChannel) return;
  outp(kDmaSingleMask, SB_Dma + kDmaMaskSet);
  outp(kDmaClearFlipFlop, 0);
}

// The 8237 cycles over the whole buffer by itself; the DSP interrupts after
// each half, so the half just played can be refilled while the other plays.
// With an odd `len` the DSP's block is half a byte short of half the cycle,
// and the interrupts drift against the halves.
void SB_PlayAIDMA(char* buf, int Rate, int len) {
  if (!SB_StartAllowed(buf, Rate, len, 2)) return;
  SB_UnmaskIrq();
  SB_WriteDSP(kDspSpeakerOn);
  SB_InitDMA(1, buf, len, 1);
  SB_WriteDSP(kDspTimeConstant);
  SB_WriteDSP(SB_TimeConstant(Rate));
  SB_WriteDSP(kDspBlockSize);
  SB_WriteDSPWord(static_cast<unsigned>((len >> 1) - 1));
  if (Rate > kHighSpeedAbove) {
    SB_WriteDSP(kDspDmaDacAutoHighSpeed);
    SB_HighSpeed = true;
  } else {
    SB_WriteDSP(kDspDmaDacAuto);
  }
  SB_DMAComplete = 0;
}
