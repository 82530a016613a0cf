// The first 8237A DMA controller (channels 0 to 3) with the page registers
// of those channels.
//
// A device asks for one transfer at a time (single transfer mode, the way
// the Sound Blaster's DSP drives its channel); the controller serves it only
// while the channel is unmasked, the controller is enabled and the channel's
// mode moves data in the direction the device asks for. The current address
// register is 16 bits wide and the page register does not count: a transfer
// that runs past the end of a 64 KiB page wraps to the start of the same page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "bus.h"

namespace pcmodel {

class ConventionalMemory;

class Dma8237 : public PortDevice {
 public:
  static constexpr int kChannels = 4;

  // Ports, as the datasheet names the registers.
  static constexpr uint16_t kAddressPort0 = 0x00;   // channel n: 2n address, 2n + 1 count
  static constexpr uint16_t kStatusCommand = 0x08;  // read status, write command
  static constexpr uint16_t kRequest = 0x09;
  static constexpr uint16_t kSingleMask = 0x0A;
  static constexpr uint16_t kMode = 0x0B;
  static constexpr uint16_t kClearBytePointer = 0x0C;
  static constexpr uint16_t kMasterClear = 0x0D;    // write; read: temporary register
  static constexpr uint16_t kClearMask = 0x0E;
  static constexpr uint16_t kWriteAllMask = 0x0F;
  static constexpr std::array<uint16_t, kChannels> kPagePort = {0x87, 0x83, 0x81, 0x82};

  // Mode register fields.
  static constexpr uint8_t kModeChannel = 0x03;
  static constexpr uint8_t kModeTransfer = 0x0C;
  static constexpr uint8_t kModeAutoInit = 0x10;
  static constexpr uint8_t kModeDecrement = 0x20;
  static constexpr uint8_t kModeSelect = 0xC0;
  // Single mask register fields.
  static constexpr uint8_t kMaskChannel = 0x03;
  static constexpr uint8_t kMaskSet = 0x04;
  // Command register: bit 2 disables the controller.
  static constexpr uint8_t kCommandDisable = 0x04;

  enum class Transfer { Verify, WriteMemory, ReadMemory, Illegal };  // mode bits 3-2
  enum class ModeSelect { Demand, Single, Block, Cascade };          // mode bits 7-6
  // Which byte of a 16-bit register the next access takes.
  enum class BytePointer { Low, High };

  struct Channel {
    uint16_t base_address = 0;
    uint16_t current_address = 0;
    uint16_t base_count = 0;
    uint16_t current_count = 0;
    uint8_t mode = 0;
    uint8_t page = 0;
    bool masked = true;

    Transfer transfer() const { return static_cast<Transfer>((mode & kModeTransfer) >> 2); }
    ModeSelect select() const { return static_cast<ModeSelect>((mode & kModeSelect) >> 6); }
    bool auto_init() const { return mode & kModeAutoInit; }
    uint32_t physical() const { return (uint32_t{page} << 16) | current_address; }
  };

  explicit Dma8237(ConventionalMemory& memory);

  void Reset();  // master clear

  // A device's request on `channel`. Memory to device: the byte, or nothing
  // when the request is not served. Device to memory: whether it was.
  std::optional<uint8_t> DeviceRead(int channel);
  bool DeviceWrite(int channel, uint8_t value);

  const Channel& channel(int n) const { return channels_[n]; }
  BytePointer byte_pointer() const { return byte_pointer_; }
  uint8_t status() const { return status_; }

  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

 private:
  bool Serves(int channel, Transfer wanted) const;
  void Step(int channel);
  uint16_t& Register(uint16_t port, bool base);
  void WriteWord(uint16_t& base, uint16_t& current, uint8_t value);

  ConventionalMemory& memory_;
  std::array<Channel, kChannels> channels_;
  BytePointer byte_pointer_ = BytePointer::Low;
  uint8_t command_ = 0;
  uint8_t status_ = 0;  // bits 0-3: terminal count reached, cleared by reading
};

}  // namespace pcmodel
