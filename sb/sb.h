// Sound Blaster driver library: finds the card, resets its DSP, moves single
// bytes under program control, and runs 8-bit DMA playback and recording
// with an end-of-block interrupt.
//
// One card, described by the module-level variables below; no handle is
// passed around. Every port access goes through the platform seam
// (platform.h), so the same source runs on a PC or on the host's model of one.
//
// Order of use: SB_Detect (or SB_DetectBase, which finds no IRQ line and DMA
// channel) first; then SB_AllocBuffer, SB_SetIntHandler, a start procedure,
// SB_StopDMA for an auto-initialised transfer, SB_ResetIntHandler and
// SB_FreeBuffer.
//
// What the library leaves to its caller:
//
// - Waiting. The library never waits for a transfer: the caller watches
//   SB_DMAComplete, which the interrupt handler changes. On a PC the plain
//   `while (!SB_DMAComplete) {}` works, since the card's interrupt comes
//   whatever the loop does. On the host's model of the PC (model/pc.h) time
//   moves only with port accesses and when the caller moves it, so that
//   loop never ends: wait with `pc.WaitUntil([] { return SB_DMAComplete != 0; },
//   ticks)` (one tick is a microsecond), or move the time with
//   `pc.clock.Advance(ticks)`.
//
// - The environment. SB_Detect reads BLASTER with getenv: on the host that
//   is the process's environment (a test sets it with setenv first), on
//   the PC without an operating system the kernel command line.
//   The value is a list of fields such as "A220 I5 D1 T3": A and up to
//   three hexadecimal digits, the base port; I and a decimal number, the
//   IRQ line (0 to 7); D and a decimal number, the 8-bit DMA channel (0 to
//   3). Fields may stand in any order, each letter in either case (the
//   first upper-case letter anywhere wins over a lower-case one), and every
//   other field (T, H, P...) is ignored. SB_Detect gives 1 only when all
//   three are there and the DSP at that base answers its reset; a letter
//   whose text holds no number counts as missing.
//   SB_DetectBase finds only the base: a caller who probes sets SB_Irq and
//   SB_Dma before any procedure of the DMA half.
//
// - The rate. The DSP is given a time constant, the low 8 bits of
//   256 - 1000000 / Rate (integer division), and plays one sample every
//   256 - constant microseconds: the rate it really plays is
//   1000000 / (256 - constant). 22050 gives 22222 samples per second,
//   11025 gives 11111, 44100 gives 45454. Rates from 3907 to 1000000 give
//   the constants 1 to 255; others wrap. Auto-initialised playback above
//   22050 uses the high-speed command (see SB_HighSpeed, SB_StopDMA).
//
// - Memory. A DMA buffer lies in conventional memory within one 64 KiB
//   page; SB_AllocBuffer's does. The caller keeps every transfer within it.
#pragma once

#include <cstdint>

#include "platform.h"

// ---- Card configuration and direct DSP I/O -----------------------------------

extern uint16_t SB_Base;  // base I/O port of the card
extern uint16_t P_Read;   // DSP read data, SB_Base + 0x0A
extern uint16_t P_Write;  // DSP command/data out; write-buffer status in, SB_Base + 0x0C
extern uint16_t P_Data;   // DSP read-buffer status and 8-bit IRQ acknowledge, SB_Base + 0x0E
extern uint8_t SB_Irq;    // IRQ line of the card, 0 to 7
extern uint8_t SB_Dma;    // 8-bit DMA channel of the card, 0 to 3

// Resets the DSP at SB_Base. 1 when it answered 0xAA within 100 reads, else 0.
int SB_DSPReset();
// Derives P_Read, P_Write and P_Data from SB_Base.
void SB_SetPorts();
// Probes 0x210 to 0x260 in steps of 0x10. The base port found, or 0 (and
// SB_Base left at 0x270).
uint16_t SB_DetectBase();
// Takes base port, IRQ line and DMA channel from BLASTER and resets the DSP.
// 1 on success, else 0.
int SB_Detect();
// Non-zero `t` switches the speaker output on, zero switches it off.
void SB_Speaker(int t);
// One sample from the DSP's direct input.
unsigned char SB_SampleByte();
// One sample to the DSP's direct output.
void SB_PlayByte(unsigned char p);

// ---- DMA transfers and interrupt ---------------------------------------------

extern uint16_t SB_sel;              // selector of the DOS block behind the DMA buffer
extern far_routine SB_OldIrq;        // routine that served the card's vector before us
extern volatile int SB_DMAComplete;  // end-of-block flag, inverted by SB_IntHandler
// The DSP was last sent the high-speed command and has not been reset since:
// DSPs before the 16-bit generation then take no byte until a reset.
// Set by SB_PlayAIDMA, cleared by SB_DSPReset.
extern bool SB_HighSpeed;

// A buffer of at least 0x5010 bytes within one 64 KiB page of conventional
// memory, or a null pointer when DOS has no block of 4095 paragraphs.
char* SB_AllocBuffer();
void SB_FreeBuffer();

// Programs the 8237 channel SB_Dma for `len` bytes at `buf`: playback when
// `PlayRec` is non-zero (auto-initialised when `mode` is non-zero as well),
// recording when it is zero.
void SB_InitDMA(int PlayRec, char* buf, int len, int mode);
// Sets the DSP's rate and starts its single-cycle output (PlayRec non-zero)
// or input (PlayRec zero) of `len` bytes.
void SB_InitSBDMA(int PlayRec, int Rate, int len);

// The card's interrupt routine: inverts SB_DMAComplete and acknowledges.
void SB_IntHandler();
// Installs SB_IntHandler for vector SB_Irq + 8, saving the old routine.
void SB_SetIntHandler();
// Restores the old routine and masks the card's line.
void SB_ResetIntHandler();

// Single-cycle playback and recording of `Length` bytes at `Rate` samples
// per second; SB_DMAComplete becomes 1 at the end of the block.
void SB_PlayDMA(char* buf, int Rate, int Length);
void SB_SampleDMA(char* buf, int Rate, int Length);
// Halts the transfer, switches the speaker off and masks the DMA channel.
// After a transfer started with the high-speed command (SB_PlayAIDMA above
// 22050 samples per second) it resets the DSP first, since a DSP in
// high-speed mode takes no command until a reset ends that mode.
void SB_StopDMA();
// Auto-initialised playback over `len` bytes in two halves until SB_StopDMA;
// SB_DMAComplete changes at the end of every half (to 1 after the first).
void SB_PlayAIDMA(char* buf, int Rate, int len);

// Arguments outside what the hardware can do (a Rate of 0 or below, a length
// outside 1 to 65536 bytes, or 2 to 65536 for auto-initialised playback, a
// null buffer or one whose transfer leaves its 64 KiB page or the first
// 16 MiB, an IRQ line above 7, a DMA channel above 3) make the procedure
// that would program the hardware with them touch no port and no vector. A
// refused single-cycle start sets SB_DMAComplete to 1, so that a caller
// waiting for the end of the block does not wait forever; a refused
// auto-initialised start leaves it as it was. SB_StopDMA with a DMA channel
// above 3 halts the DSP but leaves the 8237 alone.
