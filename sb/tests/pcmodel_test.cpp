// The model of the PC on its own: the properties that the library's tests
// lean on to catch a library that gets the hardware wrong.
#include <string>
#include <vector>

#include "sb_fixture.h"

namespace {

constexpr unsigned kVector = 13;
constexpr uint64_t kBlockTicks = 256 * 45;  // a 256-byte block at time constant 0xD3

// ---- Interrupt delivery ----------------------------------------------------------------

int routine_calls = 0;
void AckAndEnd() {
  ++routine_calls;
  inp(0x22E);
  outp(0x20, 0x20);
}
void EndOnly() {
  ++routine_calls;
  outp(0x20, 0x20);
}
void AckOnly() {
  ++routine_calls;
  inp(0x22E);
}

enum class Hold { None, MaskedLine, InterruptsDisabled };

struct GateCase {
  const char* name;
  interrupt_routine routine;
  Hold hold;
  int taken_while_held;    // over three blocks
  int taken_after_release;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class InterruptGates : public SbTest, public ::testing::WithParamInterface<GateCase> {};

// An auto-initialised playback raises the DSP's line after every block; the
// routine is entered only while the line is unmasked, IF is set, and both the
// DSP and the 8259 have been told that the previous interrupt was served.
TEST_P(InterruptGates, DeliverOnlyWhatMayBeDelivered) {
  const GateCase& c = GetParam();
  pcmodel::Dsp& card = pc.InstallCard({0x220, 5, 1});
  routine_calls = 0;
  SB_Base = 0x220;
  SB_SetPorts();
  SB_Irq = 5;
  SB_Dma = 1;
  _dos_setvect(kVector, far_entry(c.routine));
  SB_PlayAIDMA(flat_pointer(0x20000), 22050, 512);
  if (c.hold == Hold::MaskedLine) outp(0x21, inp(0x21) | 0x20);
  if (c.hold == Hold::InterruptsDisabled) _disable();

  pc.clock.Advance(3 * kBlockTicks + 100);
  EXPECT_EQ(card.interrupts_raised(), 3);
  EXPECT_EQ(pc.cpu.Taken(kVector), c.taken_while_held);

  if (c.hold == Hold::MaskedLine) outp(0x21, inp(0x21) & ~0x20);
  if (c.hold == Hold::InterruptsDisabled) _enable();
  EXPECT_EQ(pc.cpu.Taken(kVector), c.taken_after_release);
  EXPECT_EQ(routine_calls, c.taken_after_release);
}

INSTANTIATE_TEST_SUITE_P(
    Model, InterruptGates,
    ::testing::Values(GateCase{"AcknowledgedAndEnded", AckAndEnd, Hold::None, 3, 3},
                      GateCase{"NotAcknowledgedAtTheDsp", EndOnly, Hold::None, 1, 1},
                      GateCase{"NotEndedAtThe8259", AckOnly, Hold::None, 1, 1},
                      GateCase{"LineMaskedThenUnmasked", AckAndEnd, Hold::MaskedLine, 0, 1},
                      GateCase{"InterruptsDisabledThenEnabled", AckAndEnd,
                               Hold::InterruptsDisabled, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The 8237 ----------------------------------------------------------------------------

using Model = SbTest;

void ProgramChannel1(uint8_t mode, uint16_t offset, uint8_t page, uint16_t count) {
  outp(0x0A, 0x05);
  outp(0x0C, 0x00);
  outp(0x0B, mode);
  outp(0x02, offset & 0xFF);
  outp(0x02, offset >> 8);
  outp(0x83, page);
  outp(0x03, count & 0xFF);
  outp(0x03, count >> 8);
  outp(0x0A, 0x01);
}

TEST_F(Model, DmaWrapsWithinItsPageAndMasksAtTerminalCount) {
  ProgramChannel1(0x45, 0xFFF0, 0x02, 31);  // device to memory, 32 bytes
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(pc.dma.DeviceWrite(1, static_cast<uint8_t>(i + 1)));

  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(pc.memory.Read(0x2FFF0 + i), i + 1);
    EXPECT_EQ(pc.memory.Read(0x20000 + i), i + 17);
  }
  EXPECT_EQ(pc.memory.Read(0x30000), 0) << "the page register does not count";
  EXPECT_TRUE(pc.dma.channel(1).masked);
  EXPECT_FALSE(pc.dma.DeviceWrite(1, 0x99));
  EXPECT_EQ(inp(0x08) & 0x0F, 0x02) << "terminal count of channel 1";
  EXPECT_EQ(inp(0x08) & 0x0F, 0x00) << "reading the status clears it";
}

TEST_F(Model, DmaAutoInitStartsOverAndServesOnlyItsDirection) {
  for (int i = 0; i < 4; ++i) pc.memory.Write(0x20000 + i, static_cast<uint8_t>(0xA0 + i));
  ProgramChannel1(0x59, 0x0000, 0x02, 3);  // memory to device, auto-initialised, 4 bytes
  std::vector<int> got;
  for (int i = 0; i < 10; ++i) got.push_back(pc.dma.DeviceRead(1).value_or(-1));
  EXPECT_EQ(got, (std::vector<int>{0xA0, 0xA1, 0xA2, 0xA3, 0xA0, 0xA1, 0xA2, 0xA3, 0xA0, 0xA1}));
  EXPECT_FALSE(pc.dma.channel(1).masked);
  EXPECT_FALSE(pc.dma.DeviceWrite(1, 0x00)) << "a channel set for playback takes no recording";
  EXPECT_FALSE(pc.dma.DeviceRead(2).has_value()) << "an unprogrammed channel stays masked";
}

// ---- The DSP's pace ----------------------------------------------------------------------

TEST_F(Model, DspMovesOneBytePerSamplePeriod) {
  pcmodel::Dsp& card = pc.InstallCard({0x220, 5, 1});
  for (int i = 0; i < 10; ++i) pc.memory.Write(0x20000 + i, static_cast<uint8_t>(i));
  ProgramChannel1(0x49, 0x0000, 0x02, 9);
  for (int byte : {0xD1, 0x40, 0xD3, 0x14, 0x09, 0x00}) outp(0x22C, byte);
  const uint64_t start = pc.bus.Log().back().time;  // the DSP has its length

  for (uint64_t k = 1; k <= 10; ++k) {
    pc.clock.Advance(start + 45 * k - 1 - pc.clock.Now());
    EXPECT_EQ(card.Output().size(), k - 1);
    pc.clock.Advance(1);
    EXPECT_EQ(card.Output().size(), k);
  }
  EXPECT_EQ(card.interrupts_raised(), 1);
  EXPECT_EQ(card.transfer(), pcmodel::Dsp::Transfer::Idle);
}

// A DSP before the 16-bit generation in high-speed mode: every byte written
// to it is swallowed, so only the masked channel silences it; the first
// reset only ends the mode and the output goes on in normal auto-initialised
// mode, interrupts included, until a halt; a second reset resets it fully.
TEST_F(Model, HighSpeedDspTakesNoByteAndItsFirstResetOnlyEndsTheMode) {
  pcmodel::Dsp& card = pc.InstallCard({0x220, 5, 1});
  _dos_setvect(kVector, far_entry(AckAndEnd));
  routine_calls = 0;
  ProgramChannel1(0x59, 0x0000, 0x02, 511);
  outp(0x21, inp(0x21) & ~0x20);
  for (int byte : {0xD1, 0x40, 0xEA, 0x48, 0xFF, 0x00, 0x90}) outp(0x22C, byte);
  ASSERT_EQ(card.transfer(), pcmodel::Dsp::Transfer::HighSpeedOutput);

  outp(0x22C, 0xD0);
  outp(0x22C, 0xD3);
  EXPECT_EQ(card.ignored_bytes(), 2);
  EXPECT_FALSE(card.halted());
  EXPECT_TRUE(card.speaker());
  const size_t before_mask = card.Output().size();
  pc.clock.Advance(kBlockTicks);
  EXPECT_GT(card.Output().size(), before_mask) << "the halt was swallowed";
  outp(0x0A, 0x05);
  const size_t masked_at = card.Output().size();
  pc.clock.Advance(kBlockTicks);
  EXPECT_EQ(card.Output().size(), masked_at);
  outp(0x0A, 0x01);

  // First reset: no new 0xAA is prepared, the last byte held is read again.
  outp(0x226, 1);
  outp(0x226, 0);
  EXPECT_EQ(inp(0x22A), 0x00);
  EXPECT_EQ(card.transfer(), pcmodel::Dsp::Transfer::AutoOutput);
  const int calls = routine_calls;
  const size_t reset_at = card.Output().size();
  pc.clock.Advance(3 * 512 * 22);  // time constant 0xEA: 22 microseconds a sample
  EXPECT_GT(card.Output().size(), reset_at);
  EXPECT_GE(routine_calls, calls + 2);

  // Out of high-speed mode the DSP takes commands again: a halt stops it.
  outp(0x22C, 0xD0);
  EXPECT_TRUE(card.halted());
  const size_t halted_at = card.Output().size();
  pc.clock.Advance(kBlockTicks);
  EXPECT_EQ(card.Output().size(), halted_at);

  // A second reset is a full one.
  outp(0x226, 1);
  outp(0x226, 0);
  EXPECT_EQ(inp(0x22A), 0xAA);
  EXPECT_EQ(card.transfer(), pcmodel::Dsp::Transfer::Idle);
}

// A reset brings the DSP's line down with the rest of its state, and raises
// no interrupt of its own: a block after a reset that stopped
// auto-initialised output interrupts once, even though the interrupt before
// the reset was never acknowledged at the DSP.
TEST_F(Model, ResetLowersTheLineAndTheNextBlockInterruptsOnce) {
  pcmodel::Dsp& card = pc.InstallCard({0x220, 5, 1});
  _dos_setvect(kVector, far_entry(EndOnly));
  routine_calls = 0;
  ProgramChannel1(0x59, 0x0000, 0x02, 511);
  outp(0x21, inp(0x21) & ~0x20);
  for (int byte : {0xD1, 0x40, 0xD3, 0x48, 0xFF, 0x00, 0x1C}) outp(0x22C, byte);
  pc.clock.Advance(kBlockTicks + 100);
  ASSERT_EQ(routine_calls, 1);
  ASSERT_TRUE(card.irq_line()) << "the routine did not acknowledge at the DSP";

  outp(0x226, 1);
  outp(0x226, 0);
  EXPECT_EQ(inp(0x22A), 0xAA);
  EXPECT_FALSE(card.irq_line());
  EXPECT_EQ(card.transfer(), pcmodel::Dsp::Transfer::Idle);
  pc.clock.Advance(kBlockTicks);
  EXPECT_EQ(routine_calls, 1);

  _dos_setvect(kVector, far_entry(AckAndEnd));
  ProgramChannel1(0x49, 0x0000, 0x02, 255);
  for (int byte : {0x40, 0xD3, 0x14, 0xFF, 0x00}) outp(0x22C, byte);
  pc.clock.Advance(kBlockTicks + 100);
  EXPECT_EQ(routine_calls, 2);
}

}  // namespace
