// The Sound Blaster's digital sound processor (DSP) at the base port that a
// test chooses, with its 8-bit DMA channel and its IRQ line.
//
// Modelled as a DSP of version 2 and 3: the reset handshake, the two status
// ports, direct input and output, the time constant, single-cycle and
// auto-initialised 8-bit DMA with the block size, high-speed auto-initialised
// output, halt, and the speaker. The tests set how long the DSP takes to
// answer a reset, how long it stays busy after each byte it takes and how
// long a direct sample takes to appear; they give it the samples it records
// and read back what it played.
//
// In a DMA transfer the DSP asks its channel for one byte per sample period,
// (256 - time constant) microseconds, raises its line at the end of every
// block, and keeps the line high until its interrupt is acknowledged by a read
// of the read-buffer status port. A request the 8237 does not serve leaves the
// DSP without a sample for that period (counted as starved).
//
// In high-speed mode the DSP takes no command or data byte at all: only a
// reset ends it, and the first reset does no more than that. The transfer
// goes on as normal auto-initialised output, interrupts and all, and the DSP
// prepares no new 0xAA: the read-data port still gives the last byte it
// held. A second reset resets the DSP fully.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bus.h"
#include "clock.h"

namespace pcmodel {

class Dma8237;
class Pic8259;

// Resources of the card, as its jumpers set them.
struct CardConfig {
  uint16_t base = 0x220;
  uint8_t irq = 5;
  uint8_t dma = 1;
};

class Dsp : public PortDevice, public Timed {
 public:
  // Ports, as offsets from the base port.
  static constexpr uint16_t kResetPort = 0x06;
  static constexpr uint16_t kReadDataPort = 0x0A;
  static constexpr uint16_t kWritePort = 0x0C;       // read: write-buffer status
  static constexpr uint16_t kReadStatusPort = 0x0E;  // read: read-buffer status, IRQ acknowledge

  // Commands.
  static constexpr uint8_t kDirectDac = 0x10;
  static constexpr uint8_t kDmaDacSingle = 0x14;
  static constexpr uint8_t kDmaDacAuto = 0x1C;
  static constexpr uint8_t kDirectAdc = 0x20;
  static constexpr uint8_t kDmaAdcSingle = 0x24;
  static constexpr uint8_t kSetTimeConstant = 0x40;
  static constexpr uint8_t kSetBlockSize = 0x48;
  static constexpr uint8_t kDmaDacAutoHighSpeed = 0x90;
  static constexpr uint8_t kHaltDma = 0xD0;
  static constexpr uint8_t kSpeakerOn = 0xD1;
  static constexpr uint8_t kSpeakerOff = 0xD3;

  static constexpr uint8_t kReadyByte = 0xAA;
  static constexpr uint8_t kStatusSet = 0xFF;    // bit 7 set: busy, or a byte waits
  static constexpr uint8_t kStatusClear = 0x7F;
  static constexpr uint8_t kSilence = 0x80;      // recorded once the source is used up
  static constexpr uint32_t kDefaultBlock = 0x800;

  enum class ResetState { Running, Held, Starting };
  // What the next byte at the write port is.
  enum class Expect { Command, DirectSample, TimeConstant, CountLow, CountHigh };
  enum class Transfer { Idle, SingleOutput, SingleInput, AutoOutput, HighSpeedOutput };

  Dsp(CardConfig config, Clock& clock, Dma8237& dma, Pic8259& pic);

  // What the reset line does: the DSP's working state back to power-on. The
  // test's settings, the source and the output stay.
  void Reset();

  // The nth read of the read-data port after a reset gives 0xAA (n from 1).
  void SetReadsUntilReady(int n) { reads_until_ready_ = n; }
  // After each byte it takes, the write-buffer status reads busy this often.
  void SetBusyReads(int n) { busy_reads_ = n; }
  // After a direct-input command, the read-buffer status reads empty this often.
  void SetReadDelay(int n) { read_delay_ = n; }
  void SetSource(std::vector<uint8_t> samples);

  const CardConfig& config() const { return config_; }
  const std::vector<uint8_t>& Output() const { return output_; }  // what reached the speaker
  size_t SourceUsed() const { return source_pos_; }
  bool speaker() const { return speaker_; }
  ResetState reset_state() const { return reset_; }
  Transfer transfer() const { return transfer_; }
  bool halted() const { return halted_; }
  uint8_t time_constant() const { return time_constant_; }
  uint32_t block_length() const { return block_length_; }
  uint64_t SamplePeriod() const;
  bool irq_line() const { return irq_line_; }
  int interrupts_raised() const { return interrupts_raised_; }
  int acknowledged() const { return acknowledged_; }
  int starved() const { return starved_; }
  int lost_bytes() const { return lost_bytes_; }        // written while busy or not running
  int ignored_bytes() const { return ignored_bytes_; }  // written in high-speed mode
  int muted_bytes() const { return muted_bytes_; }      // played with the speaker off

  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;
  uint64_t Due() const override;
  void Fire(uint64_t now) override;

 private:
  void Take(uint8_t value);
  void Command(uint8_t command);
  void Start(Transfer transfer, uint32_t length);
  void Play(uint8_t sample);
  uint8_t NextSample();
  void RaiseIrq();
  void LowerIrq();

  CardConfig config_;
  Clock& clock_;
  Dma8237& dma_;
  Pic8259& pic_;

  int reads_until_ready_ = 1;
  int busy_reads_ = 0;
  int read_delay_ = 0;
  std::vector<uint8_t> source_;
  size_t source_pos_ = 0;
  std::vector<uint8_t> output_;

  ResetState reset_ = ResetState::Running;
  int reads_since_reset_ = 0;
  Expect expect_ = Expect::Command;
  uint8_t pending_ = 0;     // the command whose count is being received
  uint8_t count_low_ = 0;
  int busy_left_ = 0;
  int read_delay_left_ = 0;
  uint8_t read_latch_ = 0;
  bool read_waiting_ = false;
  bool leaving_high_speed_ = false;  // the reset line was raised in high-speed mode

  bool speaker_ = false;
  uint8_t time_constant_ = 0;
  uint32_t block_length_ = kDefaultBlock;
  Transfer transfer_ = Transfer::Idle;
  bool halted_ = false;
  uint32_t left_ = 0;       // bytes left in the current block
  uint64_t next_ = 0;       // time of the next sample

  bool irq_line_ = false;
  int interrupts_raised_ = 0;
  int acknowledged_ = 0;
  int starved_ = 0;
  int lost_bytes_ = 0;
  int ignored_bytes_ = 0;
  int muted_bytes_ = 0;
};

}  // namespace pcmodel
