/*
 * Turns bytes written to the card's ports into commands, and a started transfer into one DMA
 * request per sample period. Out passes each accepted byte to Take, where expect_ tells whether it
 * is a command or a parameter. Start sets the time of the first sample; the clock learns it from
 * Due and calls Fire, which moves the sample and raises the interrupt at the end of a block. The
 * line stays up until the program reads the read-status port or the DSP is reset.
 */
#include "model/dsp.h"

#include "model/dma8237.h"
#include "model/pic8259.h"

namespace pcmodel {

namespace {
constexpr uint8_t kResetAssert = 0x01;   // bit 0 of the reset port holds the DSP in reset
constexpr uint64_t kTimeConstantBase = 256;  // sample period in microseconds: 256 - TC
}  // namespace

Dsp::Dsp(CardConfig config, Clock& clock, Dma8237& dma, Pic8259& pic)
    : config_(config), clock_(clock), dma_(dma), pic_(pic) {
  Reset();
}

// Leaves the sample source, the collected output and the event counters alone, so they run on
// across a reset.
void Dsp::Reset() {
  reset_ = ResetState::Running;
  reads_since_reset_ = 0;
  expect_ = Expect::Command;
  pending_ = 0;
  count_low_ = 0;
  busy_left_ = 0;
  read_delay_left_ = 0;
  read_latch_ = 0;
  read_waiting_ = false;
  leaving_high_speed_ = false;
  speaker_ = false;
  time_constant_ = 0;
  block_length_ = kDefaultBlock;
  transfer_ = Transfer::Idle;
  halted_ = false;
  left_ = 0;
  LowerIrq();
}

void Dsp::SetSource(std::vector<uint8_t> samples) {
  source_ = std::move(samples);
  source_pos_ = 0;
}

// A time constant of 0xA5 (165) gives 256 - 165 = 91 microseconds. The constant is written as one
// byte, so the period is at least 1 and next_ keeps moving forward.
uint64_t Dsp::SamplePeriod() const { return kTimeConstantBase - time_constant_; }

uint8_t Dsp::NextSample() {
  return source_pos_ < source_.size() ? source_[source_pos_++] : kSilence;
}

void Dsp::Play(uint8_t sample) {
  if (speaker_)
    output_.push_back(sample);
  else
    ++muted_bytes_;
}

void Dsp::RaiseIrq() {
  ++interrupts_raised_;
  irq_line_ = true;
  pic_.SetLine(config_.irq, true);
}

void Dsp::LowerIrq() {
  irq_line_ = false;
  pic_.SetLine(config_.irq, false);
}

uint8_t Dsp::In(uint16_t port) {
  const uint16_t offset = static_cast<uint16_t>(port - config_.base);
  switch (offset) {
    case kReadDataPort:
      if (reset_ == ResetState::Starting) {
        // The ready byte comes on read number reads_until_ready_ after the reset is released;
        // earlier reads return the 0 that Reset left in the latch.
        if (++reads_since_reset_ == reads_until_ready_) {
          reset_ = ResetState::Running;
          read_latch_ = kReadyByte;
        }
        return read_latch_;
      }
      read_waiting_ = false;
      return read_latch_;
    case kWritePort:
      if (reset_ != ResetState::Running) return kStatusSet;
      // Busy time is counted in reads of this port and not in model time. A program that writes
      // again without polling loses the byte while busy_left_ is above 0.
      if (busy_left_ > 0) {
        --busy_left_;
        return kStatusSet;
      }
      return kStatusClear;
    case kReadStatusPort:
      // Any read of this port acknowledges the DSP's 8-bit interrupt.
      if (irq_line_) {
        ++acknowledged_;
        LowerIrq();
      }
      if (!read_waiting_) return kStatusClear;
      if (read_delay_left_ > 0) {
        --read_delay_left_;
        return kStatusClear;
      }
      return kStatusSet;
    default:
      return PortBus::kUndriven;  // the reset port is write-only
  }
}

void Dsp::Out(uint16_t port, uint8_t value) {
  const uint16_t offset = static_cast<uint16_t>(port - config_.base);
  if (offset == kResetPort) {
    if (value & kResetAssert) {
      if (transfer_ == Transfer::HighSpeedOutput) {
        // The first reset only ends high-speed mode; the output goes on.
        transfer_ = Transfer::AutoOutput;
        leaving_high_speed_ = true;
        return;
      }
      if (leaving_high_speed_) return;  // still held from that first reset
      // Held in reset, the DSP drops everything it was doing.
      Reset();
      // Has to follow Reset, which itself sets the state to Running.
      reset_ = ResetState::Held;
    } else if (leaving_high_speed_) {
      // Releasing the line completes the exit from high-speed mode. The transfer is now
      // AutoOutput, so another assertion goes on to the full reset.
      leaving_high_speed_ = false;
    } else if (reset_ == ResetState::Held) {
      reset_ = ResetState::Starting;
      reads_since_reset_ = 0;
    }
    return;
  }
  if (offset != kWritePort) return;  // the other ports are read-only
  if (reset_ != ResetState::Running || busy_left_ > 0) {
    ++lost_bytes_;
    return;
  }
  // High-speed output takes no commands, not even a halt; the reset port is the way out of it.
  if (transfer_ == Transfer::HighSpeedOutput) {
    ++ignored_bytes_;
    return;
  }
  Take(value);
  busy_left_ = busy_reads_;
}

void Dsp::Take(uint8_t value) {
  switch (expect_) {
    case Expect::Command:
      Command(value);
      return;
    case Expect::DirectSample:
      Play(value);
      expect_ = Expect::Command;
      return;
    case Expect::TimeConstant:
      time_constant_ = value;
      expect_ = Expect::Command;
      return;
    case Expect::CountLow:
      count_low_ = value;
      expect_ = Expect::CountHigh;
      return;
    case Expect::CountHigh: {
      // The program sends the length less one: 0xFF and then 0x0F give 0x0FFF + 1 = 4096 samples.
      // In 32 bits, 0xFFFF gives 65536 and does not wrap to 0.
      const uint32_t length = ((uint32_t{value} << 8) | count_low_) + 1;
      expect_ = Expect::Command;
      if (pending_ == kSetBlockSize)
        block_length_ = length;
      else
        Start(pending_ == kDmaDacSingle ? Transfer::SingleOutput : Transfer::SingleInput, length);
      return;
    }
  }
}

void Dsp::Command(uint8_t command) {
  switch (command) {
    case kDirectDac:
      expect_ = Expect::DirectSample;
      return;
    case kDirectAdc:
      read_latch_ = NextSample();
      read_waiting_ = true;
      read_delay_left_ = read_delay_;
      return;
    case kSetTimeConstant:
      expect_ = Expect::TimeConstant;
      return;
    case kDmaDacSingle:
    case kDmaAdcSingle:
    case kSetBlockSize:
      // Kept until both length bytes are in, when Take uses it to choose between setting the block
      // size and starting a transfer.
      pending_ = command;
      expect_ = Expect::CountLow;
      return;
    case kDmaDacAuto:
      // The auto-initialised commands carry no length of their own, so the block size has to be
      // set before them.
      Start(Transfer::AutoOutput, block_length_);
      return;
    case kDmaDacAutoHighSpeed:
      Start(Transfer::HighSpeedOutput, block_length_);
      return;
    case kHaltDma:
      // Due then reports kNever, which stops the samples; a new Start or a reset clears the halt.
      if (transfer_ != Transfer::Idle) halted_ = true;
      return;
    case kSpeakerOn:
      speaker_ = true;
      return;
    case kSpeakerOff:
      speaker_ = false;
      return;
    default:
      return;  // commands the model does not know take no parameters here
  }
}

void Dsp::Start(Transfer transfer, uint32_t length) {
  transfer_ = transfer;
  halted_ = false;
  left_ = length;
  next_ = clock_.Now() + SamplePeriod();
}

uint64_t Dsp::Due() const {
  if (transfer_ == Transfer::Idle || halted_ || reset_ != ResetState::Running)
    return Clock::kNever;
  return next_;
}

void Dsp::Fire(uint64_t) {
  // Counted from the due time, so a late call does not shift the samples after it. Moved before
  // the request, so a refused one is tried again a period later.
  next_ += SamplePeriod();
  if (transfer_ == Transfer::SingleInput) {
    // Only looked at here: the source moves on after the controller has taken the byte, so a
    // refused request loses no sample.
    const uint8_t sample =
        source_pos_ < source_.size() ? source_[source_pos_] : kSilence;
    if (!dma_.DeviceWrite(config_.dma, sample)) {
      ++starved_;
      return;
    }
    if (source_pos_ < source_.size()) ++source_pos_;
  } else {
    const auto sample = dma_.DeviceRead(config_.dma);
    if (!sample) {
      // A refused request does not count towards left_, so the block ends later but still has its
      // full number of samples.
      ++starved_;
      return;
    }
    Play(*sample);
  }
  if (--left_ > 0) return;
  RaiseIrq();
  // Auto-initialised output runs straight into its next block, and a block size set during play
  // takes effect here.
  if (transfer_ == Transfer::SingleOutput || transfer_ == Transfer::SingleInput)
    transfer_ = Transfer::Idle;
  else
    left_ = block_length_;
}

}  // namespace pcmodel
