/*
 * Serves two sides from the same channel records. The program sets address, count, mode, page and
 * mask through Out; a device then asks for one byte at a time with DeviceRead or DeviceWrite,
 * which check Serves, touch memory at the channel's physical address and let Step move on.
 * Addresses and counts pass through 8-bit ports as two bytes, low byte first, and the channels
 * share one byte pointer, so a program should clear it before it writes a pair.
 */
#include "model/dma8237.h"

#include "model/memory.h"

namespace pcmodel {

namespace {
constexpr uint8_t kStatusTerminalCount = 0x01;  // shifted left by the channel
constexpr uint8_t kAllMasks = 0x0F;
constexpr uint16_t kLowByte = 0x00FF;
constexpr uint16_t kHighByte = 0xFF00;
}  // namespace

Dma8237::Dma8237(ConventionalMemory& memory) : memory_(memory) { Reset(); }

void Dma8237::Reset() {
  // A fresh Channel is masked, so no device is served until the program unmasks its channel.
  for (Channel& c : channels_) c = Channel{};
  byte_pointer_ = BytePointer::Low;
  command_ = 0;
  status_ = 0;
}

bool Dma8237::Serves(int channel, Transfer wanted) const {
  if (channel < 0 || channel >= kChannels || (command_ & kCommandDisable)) return false;
  const Channel& c = channels_[channel];
  return !c.masked && c.select() != ModeSelect::Cascade && c.transfer() == wanted;
}

// One transfer done: move the address, count down, and at terminal count
// either reload (auto-initialisation) or mask the channel.
void Dma8237::Step(int channel) {
  Channel& c = channels_[channel];
  if (c.mode & kModeDecrement)
    c.current_address = static_cast<uint16_t>(c.current_address - 1);
  else
    c.current_address = static_cast<uint16_t>(c.current_address + 1);
  // The count is tested before it drops, so a count of N gives N + 1 transfers: 3 runs through 3,
  // 2, 1, 0 and ends on the fourth. Without a reload it is left at 0xFFFF.
  if (c.current_count-- == 0) {
    status_ |= static_cast<uint8_t>(kStatusTerminalCount << channel);
    if (c.auto_init()) {
      c.current_address = c.base_address;
      c.current_count = c.base_count;
    } else {
      c.masked = true;
    }
  }
}

std::optional<uint8_t> Dma8237::DeviceRead(int channel) {
  if (!Serves(channel, Transfer::ReadMemory)) return std::nullopt;
  const uint8_t value = memory_.Read(channels_[channel].physical());
  Step(channel);
  return value;
}

bool Dma8237::DeviceWrite(int channel, uint8_t value) {
  if (!Serves(channel, Transfer::WriteMemory)) return false;
  memory_.Write(channels_[channel].physical(), value);
  Step(channel);
  return true;
}

void Dma8237::WriteWord(uint16_t& base, uint16_t& current, uint8_t value) {
  // Either byte replaces its own half of base, and the whole word then goes to current. Over a
  // base of 0, writing 0x34 and 0x12 gives 0x0034 and then 0x1234.
  if (byte_pointer_ == BytePointer::Low) {
    base = static_cast<uint16_t>((base & kHighByte) | value);
    byte_pointer_ = BytePointer::High;
  } else {
    base = static_cast<uint16_t>((base & kLowByte) | (value << 8));
    byte_pointer_ = BytePointer::Low;
  }
  current = base;
}

uint8_t Dma8237::In(uint16_t port) {
  // The port number holds the channel above bit 0, and bit 0 picks the count: port 3 is the count
  // of channel 1.
  if (port < kStatusCommand) {
    // Reading gives the current registers, through the same byte pointer.
    const Channel& c = channels_[port >> 1];
    const uint16_t word = (port & 1) ? c.current_count : c.current_address;
    const bool low = byte_pointer_ == BytePointer::Low;
    byte_pointer_ = low ? BytePointer::High : BytePointer::Low;
    return static_cast<uint8_t>(low ? word : word >> 8);
  }
  if (port == kStatusCommand) {
    const uint8_t s = status_;
    status_ = 0;
    return s;
  }
  for (int n = 0; n < kChannels; ++n)
    if (port == kPagePort[n]) return channels_[n].page;
  return PortBus::kUndriven;  // write-only registers
}

void Dma8237::Out(uint16_t port, uint8_t value) {
  if (port < kStatusCommand) {
    Channel& c = channels_[port >> 1];
    if (port & 1)
      WriteWord(c.base_count, c.current_count, value);
    else
      WriteWord(c.base_address, c.current_address, value);
    return;
  }
  switch (port) {
    case kStatusCommand:
      command_ = value;
      return;
    case kRequest:
      return;  // software requests: memory-to-memory only, not used on the PC
    case kSingleMask:
      // 0x05 masks channel 1 and 0x01 unmasks it; the other channels keep their state.
      channels_[value & kMaskChannel].masked = value & kMaskSet;
      return;
    case kMode:
      channels_[value & kModeChannel].mode = value;
      return;
    case kClearBytePointer:
      byte_pointer_ = BytePointer::Low;
      return;
    case kMasterClear:
      Reset();
      return;
    case kClearMask:
      for (Channel& c : channels_) c.masked = false;
      return;
    case kWriteAllMask:
      for (int n = 0; n < kChannels; ++n) channels_[n].masked = (value & kAllMasks) >> n & 1;
      return;
  }
  for (int n = 0; n < kChannels; ++n)
    if (port == kPagePort[n]) channels_[n].page = value;
}

}  // namespace pcmodel
