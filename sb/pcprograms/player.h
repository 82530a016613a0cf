// Plays a recording of any length through the card library's
// auto-initialised DMA: the buffer's two halves are filled before the
// start, and each change of SB_DMAComplete marks the half that has just
// been played, which is then refilled while the card plays the other. After
// the last sample the halves are filled with silence (0x80) until at least
// a tenth of a second of it has been played, and the transfer is stopped.
#pragma once

#include <cstdint>

struct PlayResult {
  uint32_t halves;        // halves played: changes of SB_DMAComplete seen
  uint32_t interrupts;    // interrupts taken on the card's line up to the last half
  // Interrupts taken while SB_StopDMA ran. After high-speed output QEMU's
  // card raises one when the stop's reset ends the transfer; Bochs' card
  // plays on through that reset until the halt, and the halves that end in
  // the meantime interrupt.
  uint32_t stop_interrupts;
  uint32_t milliseconds;  // from the start to the stop
  bool stalled;           // a half did not end in time; the transfer was stopped there
};

// Watches the stream from the main line: told of every change of
// SB_DMAComplete as the player sees it, and again once the half that change
// marked as played has been refilled. `flag` is the new value: 1 for the
// first half, 0 for the second.
class HalfObserver {
 public:
  virtual void Changed(int flag) = 0;
  virtual void Refilled(int flag) = 0;

 protected:
  ~HalfObserver() = default;
};

// Waits until SB_DMAComplete is `value` (the handler only ever makes it 0 or
// 1), at most `limit_ms`; whether it came.
bool WaitForFlag(int value, uint32_t limit_ms);

// The card found, SB_SetIntHandler run, `buf` of `len` bytes (even, 4 to
// 65536, within one 64 KiB page) from SB_AllocBuffer, `rate` at least 1.
PlayResult PlayRecording(const uint8_t* samples, uint32_t count, int rate, char* buf, int len,
                         HalfObserver* observer = nullptr);
