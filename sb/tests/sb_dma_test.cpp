// DMA buffer, 8237 and DSP set-up, the interrupt handler and its vector, and
// the transfers, run against the model of the PC.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sb_fixture.h"

namespace {

using pcmodel::Dsp;

constexpr unsigned kVector = 13;          // IRQ 5
constexpr uint64_t kTicksPerByte = 45;    // time constant 0xD3: 45 microseconds a sample

std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 151 + (i >> 8) * 7 + seed);
  return v;
}

std::vector<Io> InterruptAccesses(const std::vector<pcmodel::PortAccess>& log) {
  std::vector<Io> out;
  for (const auto& a : log)
    if (a.in_interrupt) out.push_back({a.direction, a.port, a.value});
  return out;
}

// A card at 0x220 on IRQ 5 and DMA 1, found through BLASTER.
class Dma : public SbTest {
 protected:
  void SetUp() override {
    card = &pc.InstallCard({0x220, 5, 1});
    setenv("BLASTER", "A220 I5 D1 T3", 1);
    ASSERT_EQ(SB_Detect(), 1);
    pc.bus.ClearLog();
  }
  Dsp* card = nullptr;
};

// ---- The DMA buffer ---------------------------------------------------------------

TEST_F(Dma, AllocBufferMovesOnlyBlocksTooCloseToAPageEnd) {
  struct Row {
    uint16_t segment;   // where DOS puts the block
    uint32_t buffer;    // linear address of the pointer returned
    uint32_t to_page_end;
  };
  for (const Row& row : {Row{0x1AFF, 0x1AFF0, 0x5010},    // 16 below 0xB000: unmoved
                         Row{0x1B00, 0x20000, 0x10000},   // at 0xB000: up to the boundary
                         Row{0x2000, 0x20000, 0x10000}}) { // on a boundary: unmoved
    SCOPED_TRACE(row.segment);
    pc.dos.ForceNextSegment(row.segment);
    char* buf = SB_AllocBuffer();
    EXPECT_EQ(buf, flat_pointer(row.buffer));
    ASSERT_FALSE(pc.dos.Blocks().empty());
    const auto block = pc.dos.Blocks().back();
    EXPECT_EQ(block.paragraphs, 0x0FFF);
    EXPECT_EQ(SB_sel, block.selector);
    // The room from the pointer returned to the next 64 KiB boundary.
    EXPECT_EQ(0x10000 - (flat_address(buf) & 0xFFFF), row.to_page_end);

    SB_FreeBuffer();
    EXPECT_TRUE(pc.dos.Blocks().empty());
    EXPECT_EQ(pc.dos.Calls().back().function, 0x0101u);
    EXPECT_EQ(pc.dos.Calls().back().argument, block.selector);
    EXPECT_EQ(SB_sel, 0);
  }
}

TEST_F(Dma, AllocBufferAlwaysLeavesRoomForTheLongestTransferItPromises) {
  // Every position a block can take within a page, and the next page's first.
  for (uint32_t segment = 0x1000; segment <= 0x2000; ++segment) {
    pc.dos.ForceNextSegment(static_cast<uint16_t>(segment));
    const uint32_t buf = flat_address(SB_AllocBuffer());
    const uint32_t block_end = segment * 16 + 0x0FFF * 16;
    EXPECT_LE(buf + 0x5010, block_end) << std::hex << segment;
    EXPECT_EQ(buf >> 16, (buf + 0x5010 - 1) >> 16) << std::hex << segment;
    SB_FreeBuffer();
  }
}

TEST_F(Dma, AllocBufferFailureGivesNullAndKeepsTheSelector) {
  // Another owner takes all free conventional memory.
  uint16_t segment, selector;
  ASSERT_EQ(dpmi_allocate_dos_block(0x9000, &segment, &selector), 0u);
  SB_sel = selector;  // as if a buffer obtained earlier were still held
  EXPECT_EQ(SB_AllocBuffer(), nullptr);
  EXPECT_EQ(pc.dos.Calls().back().result, 0x0008u);
  EXPECT_EQ(SB_sel, selector);
  SB_FreeBuffer();  // gives the earlier block back
  EXPECT_TRUE(pc.dos.Blocks().empty());

  // With no buffer at all, freeing asks DOS for nothing.
  SB_sel = 0;
  const size_t calls = pc.dos.Calls().size();
  SB_FreeBuffer();
  EXPECT_EQ(pc.dos.Calls().size(), calls);
}

// ---- The 8237 ----------------------------------------------------------------------

TEST_F(Dma, InitDmaModeBytePortsAndCount) {
  // Each row spells out its ports: the channel's address and count
  // registers (channel times 2, plus 1) and its page register.
  struct Row {
    const char* name;
    int PlayRec;
    int mode;
    uint8_t channel;
    uint32_t linear;
    int len;
    uint8_t mode_byte;
    uint16_t address_port, count_port, page_port;
    uint16_t count;
  };
  const Row rows[] = {
      {"Playback", 1, 0, 1, 0x23456, 1000, 0x49, 0x02, 0x03, 0x83, 0x03E7},
      {"PlaybackAutoInit", 1, 1, 1, 0x23456, 1000, 0x59, 0x02, 0x03, 0x83, 0x03E7},
      {"Recording", 0, 0, 1, 0x23456, 1000, 0x45, 0x02, 0x03, 0x83, 0x03E7},
      {"RecordingIgnoresAutoInit", 0, 1, 1, 0x23456, 1000, 0x45, 0x02, 0x03, 0x83, 0x03E7},
      {"Channel0", 1, 0, 0, 0x4A0B0, 300, 0x48, 0x00, 0x01, 0x87, 0x012B},
      {"Channel2", 0, 0, 2, 0x4A0B0, 300, 0x46, 0x04, 0x05, 0x81, 0x012B},
      {"Channel3", 1, 1, 3, 0x4A0B0, 300, 0x5B, 0x06, 0x07, 0x82, 0x012B},
      {"WholePage", 1, 0, 1, 0x30000, 65536, 0x49, 0x02, 0x03, 0x83, 0xFFFF},
      {"OneByte", 1, 0, 1, 0x30000, 1, 0x49, 0x02, 0x03, 0x83, 0x0000},
      {"EndsOnThePagesLastByte", 1, 0, 1, 0x2FFF0, 16, 0x49, 0x02, 0x03, 0x83, 0x000F},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SB_Dma = row.channel;
    pc.bus.ClearLog();
    SB_InitDMA(row.PlayRec, flat_pointer(row.linear), row.len, row.mode);

    const uint8_t ch = row.channel;
    const uint16_t offset = row.linear & 0xFFFF;
    const uint8_t page = static_cast<uint8_t>(row.linear >> 16);
    // Masked while programmed, the flip-flop cleared, then unmasked.
    const std::vector<Io> expected{
        Out(0x0A, ch + 4),        Out(0x0C, 0),
        Out(0x0B, row.mode_byte), Out(row.address_port, offset & 0xFF),
        Out(row.address_port, offset >> 8), Out(row.page_port, page),
        Out(row.count_port, row.count & 0xFF), Out(row.count_port, row.count >> 8),
        Out(0x0A, ch)};
    EXPECT_EQ(Accesses(pc.bus.Log()), expected);
    const auto& state = pc.dma.channel(ch);
    EXPECT_EQ(state.base_address, offset);
    EXPECT_EQ(state.base_count, row.count);
    EXPECT_EQ(state.page, page);
    EXPECT_EQ(state.mode, row.mode_byte);
    EXPECT_FALSE(state.masked);
    EXPECT_EQ(pc.dma.byte_pointer(), pcmodel::Dma8237::BytePointer::Low);
  }
}

// ---- The time constant --------------------------------------------------------------

TEST_F(Dma, TimeConstantIsTheLowByteOf256MinusMillionOverRate) {
  struct Row {
    int rate;
    uint8_t tc;
  };
  for (const Row& row : {Row{22050, 0xD3}, Row{22051, 0xD3}, Row{11025, 0xA6}, Row{44100, 0xEA},
                         Row{3907, 0x01}, Row{3906, 0x00}, Row{1000, 0x18}, Row{1000000, 0xFF},
                         Row{1000001, 0x00}}) {
    SCOPED_TRACE(row.rate);
    pc.bus.ClearLog();
    SB_InitSBDMA(1, row.rate, 1);
    EXPECT_EQ(Written(pc.bus.Log(), 0x22C), (std::vector<uint8_t>{0x40, row.tc, 0x14, 0, 0}));
    EXPECT_EQ(card->time_constant(), row.tc);
  }
}

// ---- Starting and stopping -------------------------------------------------------------

// The three start procedures on a card at 0x220, IRQ 5, DMA 1: the line
// unmasked, the speaker switched on for playback, the 8237 programmed, the
// DSP's commands, and the flag cleared.
struct StartCase {
  const char* name;
  std::function<void()> start;
  bool speaker_on;              // 0xD1 sent after the unmask
  uint8_t mode_byte;
  uint16_t offset, count;       // 8237 address (page 0x02) and count registers
  std::vector<uint8_t> dsp;     // the DSP bytes after the 8237's set-up
  Dsp::Transfer transfer;
  unsigned block;               // the DSP's block size for auto-initialised output, 0 for none
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class Start : public Dma, public ::testing::WithParamInterface<StartCase> {};

TEST_P(Start, Sequence) {
  const StartCase& c = GetParam();
  card->SetBusyReads(2);
  SB_DMAComplete = 1;
  c.start();

  std::vector<Io> expected{In(0x21, 0xB8), Out(0x21, 0x98)};  // unmask line 5
  if (c.speaker_on) expected.push_back(Out(0x22C, 0xD1));
  for (const Io& io : {Out(0x0A, 0x05), Out(0x0C, 0x00), Out(0x0B, c.mode_byte),
                       Out(0x02, c.offset & 0xFF), Out(0x02, c.offset >> 8), Out(0x83, 0x02),
                       Out(0x03, c.count & 0xFF), Out(0x03, c.count >> 8), Out(0x0A, 0x01)})
    expected.push_back(io);
  for (uint8_t b : c.dsp) expected.push_back(Out(0x22C, b));
  EXPECT_EQ(Accesses(pc.bus.Log(), 0x22C), expected);
  EXPECT_TRUE(FollowsWriteProtocol(pc, 0x22C));
  EXPECT_TRUE(pc.bus.Log().front().interrupts_enabled) << "the unmask runs with IF set";
  EXPECT_EQ(SB_DMAComplete, 0);
  EXPECT_EQ(card->transfer(), c.transfer);
  EXPECT_EQ(card->speaker(), c.speaker_on);
  if (c.block != 0) {
    EXPECT_EQ(card->block_length(), c.block);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dma, Start,
    ::testing::Values(
        // Time constant 0xD3, then output or input of 1000 bytes.
        StartCase{"PlayDma", [] { SB_PlayDMA(flat_pointer(0x23456), 22050, 1000); }, true, 0x49,
                  0x3456, 0x03E7, {0x40, 0xD3, 0x14, 0xE7, 0x03}, Dsp::Transfer::SingleOutput, 0},
        StartCase{"SampleDmaSendsNoSpeakerCommand",
                  [] { SB_SampleDMA(flat_pointer(0x23456), 22050, 1000); }, false, 0x45, 0x3456,
                  0x03E7, {0x40, 0xD3, 0x24, 0xE7, 0x03}, Dsp::Transfer::SingleInput, 0},
        // Time constant 0xD3, block size 0x48 and half the length less one, then the start.
        StartCase{"AutoInitAt22050", [] { SB_PlayAIDMA(flat_pointer(0x20000), 22050, 8192); }, true,
                  0x59, 0x0000, 0x1FFF, {0x40, 0xD3, 0x48, 0xFF, 0x0F, 0x1C},
                  Dsp::Transfer::AutoOutput, 4096},
        StartCase{"AutoInitAt22051HighSpeed", [] { SB_PlayAIDMA(flat_pointer(0x20000), 22051, 8192); },
                  true, 0x59, 0x0000, 0x1FFF, {0x40, 0xD3, 0x48, 0xFF, 0x0F, 0x90},
                  Dsp::Transfer::HighSpeedOutput, 4096},
        StartCase{"AutoInitOddLength", [] { SB_PlayAIDMA(flat_pointer(0x20000), 22050, 8193); }, true,
                  0x59, 0x0000, 0x2000, {0x40, 0xD3, 0x48, 0xFF, 0x0F, 0x1C},
                  Dsp::Transfer::AutoOutput, 4096},
        StartCase{"AutoInitShortestBuffer", [] { SB_PlayAIDMA(flat_pointer(0x20000), 22050, 2); },
                  true, 0x59, 0x0000, 0x0001, {0x40, 0xD3, 0x48, 0x00, 0x00, 0x1C},
                  Dsp::Transfer::AutoOutput, 1},
        StartCase{"AutoInitWholePage", [] { SB_PlayAIDMA(flat_pointer(0x20000), 22050, 65536); },
                  true, 0x59, 0x0000, 0xFFFF, {0x40, 0xD3, 0x48, 0xFF, 0x7F, 0x1C},
                  Dsp::Transfer::AutoOutput, 32768}),
    [](const auto& info) { return std::string(info.param.name); });

// An interrupt that is not the block's end can come while a start sends its
// DSP bytes: one still pending from an earlier block, or another device's on
// a shared line. The start clears SB_DMAComplete after its last byte, so
// whatever such an interrupt did to the flag is undone, and the flag's first
// change marks the DSP's own end of block.

// Stands between the bus and the DSP's write port: once the DSP has taken
// the nth byte, the card's line is pulsed from outside the DSP.
class StrayInterruptAfterByte : public pcmodel::PortDevice {
 public:
  StrayInterruptAfterByte(pcmodel::Pc& pc, Dsp& card, int nth) : pc_(pc), card_(card), nth_(nth) {}
  uint8_t In(uint16_t port) override { return card_.In(port); }
  void Out(uint16_t port, uint8_t value) override {
    card_.Out(port, value);
    if (++bytes_ != nth_) return;
    pc_.pic.SetLine(card_.config().irq, true);
    pc_.pic.SetLine(card_.config().irq, false);
  }

 private:
  pcmodel::Pc& pc_;
  Dsp& card_;
  int nth_;
  int bytes_ = 0;
};

struct StrayCase {
  const char* start;  // the start procedure
  int nth;            // the DSP byte after which the stray interrupt comes
};

void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.start << " after byte " << c.nth; }

// Every DSP byte of each start: 0xD1 (playback only), 0x40 and the time
// constant, then 0x14 or 0x24 and the length, or 0x48, the block size and 0x1C.
std::vector<StrayCase> StrayCases() {
  const std::pair<const char*, int> starts[] = {{"PlayDma", 6}, {"SampleDma", 5}, {"PlayAIDma", 7}};
  std::vector<StrayCase> cases;
  for (const auto& [start, bytes] : starts)
    for (int nth = 1; nth <= bytes; ++nth) cases.push_back({start, nth});
  return cases;
}

class StrayInterrupt : public Dma, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayInterrupt, TheFlagChangesFirstAtTheDspsOwnInterrupt) {
  const StrayCase& c = GetParam();
  card->SetSource(Pattern(64, 1));
  SB_SetIntHandler();
  StrayInterruptAfterByte stray(pc, *card, c.nth);
  pc.bus.Map(0x22C, &stray);
  char* buf = flat_pointer(0x20000);
  const std::string start = c.start;
  if (start == "PlayDma") SB_PlayDMA(buf, 22050, 64);
  if (start == "SampleDma") SB_SampleDMA(buf, 22050, 64);
  if (start == "PlayAIDma") SB_PlayAIDMA(buf, 22050, 128);

  ASSERT_EQ(pc.cpu.Taken(kVector), 1) << "the stray interrupt came during the start";
  ASSERT_EQ(card->interrupts_raised(), 0);
  EXPECT_EQ(SB_DMAComplete, 0) << "the start left the stray interrupt's flag standing";
  ASSERT_TRUE(pc.WaitUntil([] { return SB_DMAComplete != 0; }, 64 * kTicksPerByte + 100));
  EXPECT_EQ(card->interrupts_raised(), 1) << "the flag changed before the block's end";
  pc.bus.Map(0x22C, card);
  SB_StopDMA();
  SB_ResetIntHandler();
}

INSTANTIATE_TEST_SUITE_P(Dma, StrayInterrupt, ::testing::ValuesIn(StrayCases()),
                         [](const auto& info) {
                           return std::string(info.param.start) + "Byte" +
                                  std::to_string(info.param.nth);
                         });

TEST_F(Dma, StopDmaAfterSingleCycleKeepsTheFlagAndTheLineUnmasked) {
  SB_SetIntHandler();
  SB_PlayDMA(flat_pointer(0x20000), 22050, 64);
  ASSERT_TRUE(pc.WaitUntil([] { return SB_DMAComplete == 1; }, 64 * kTicksPerByte + 100));

  card->SetBusyReads(1);
  pc.bus.ClearLog();
  SB_StopDMA();
  const std::vector<Io> expected{Out(0x22C, 0xD0), Out(0x22C, 0xD3), Out(0x0A, 0x05),
                                 Out(0x0C, 0x00)};
  EXPECT_EQ(Accesses(pc.bus.Log(), 0x22C), expected);
  EXPECT_TRUE(FollowsWriteProtocol(pc, 0x22C));
  EXPECT_EQ(SB_DMAComplete, 1);
  EXPECT_EQ(pc.pic.imr() & 0x20, 0);
  EXPECT_FALSE(card->speaker());
  EXPECT_TRUE(pc.dma.channel(1).masked);
  SB_ResetIntHandler();
}

// Where the hardware cannot do what is asked, nothing is programmed.
TEST_F(Dma, ArgumentsOutsideTheLimitsTouchNoPortAndNoVector) {
  char* buf = flat_pointer(0x20000);
  char* near_page_end = flat_pointer(0x2FFF0);
  struct Row {
    const char* name;
    std::function<void()> call;
    int flag_after;  // SB_DMAComplete, from 0
  };
  const Row rows[] = {
      {"PlayRate0", [&] { SB_PlayDMA(buf, 0, 100); }, 1},
      {"PlayRateNegative", [&] { SB_PlayDMA(buf, -22050, 100); }, 1},
      {"PlayLength0", [&] { SB_PlayDMA(buf, 22050, 0); }, 1},
      {"PlayLength65537", [&] { SB_PlayDMA(buf, 22050, 65537); }, 1},
      {"PlayAcrossAPage", [&] { SB_PlayDMA(near_page_end, 22050, 17); }, 1},
      {"PlayNullBuffer", [&] { SB_PlayDMA(nullptr, 22050, 100); }, 1},
      {"PlayIrq8", [&] { SB_Irq = 8; SB_PlayDMA(buf, 22050, 100); SB_Irq = 5; }, 1},
      {"PlayDma4", [&] { SB_Dma = 4; SB_PlayDMA(buf, 22050, 100); SB_Dma = 1; }, 1},
      {"SampleRate0", [&] { SB_SampleDMA(buf, 0, 100); }, 1},
      {"SampleLengthNegative", [&] { SB_SampleDMA(buf, 22050, -5); }, 1},
      {"AutoInitLength1", [&] { SB_PlayAIDMA(buf, 22050, 1); }, 0},
      {"AutoInitLength65537", [&] { SB_PlayAIDMA(buf, 22050, 65537); }, 0},
      {"AutoInitRateNegative", [&] { SB_PlayAIDMA(buf, -1, 4096); }, 0},
      {"AutoInitDma5", [&] { SB_Dma = 5; SB_PlayAIDMA(buf, 22050, 4096); SB_Dma = 1; }, 0},
      {"InitDmaChannel4", [&] { SB_Dma = 4; SB_InitDMA(1, buf, 100, 0); SB_Dma = 1; }, 0},
      {"InitDmaAcrossAPage", [&] { SB_InitDMA(1, near_page_end, 17, 0); }, 0},
      {"InitSbDmaRate0", [&] { SB_InitSBDMA(1, 0, 100); }, 0},
      {"InitSbDmaLength65537", [&] { SB_InitSBDMA(0, 22050, 65537); }, 0},
      {"SetIntHandlerIrq8", [&] { SB_Irq = 8; SB_SetIntHandler(); SB_Irq = 5; }, 0},
      {"ResetIntHandlerIrq15", [&] { SB_Irq = 15; SB_ResetIntHandler(); SB_Irq = 5; }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SB_DMAComplete = 0;
    pc.bus.ClearLog();
    const size_t vector_writes = pc.cpu.VectorWrites().size();
    row.call();
    EXPECT_EQ(Accesses(pc.bus.Log()), std::vector<Io>{});
    EXPECT_EQ(pc.cpu.VectorWrites().size(), vector_writes);
    EXPECT_EQ(SB_DMAComplete, row.flag_after);
    EXPECT_TRUE(pc.cpu.InterruptFlag());
  }
}

TEST_F(Dma, StopDmaOnAChannelAbove3HaltsOnlyTheDsp) {
  SB_Dma = 4;
  SB_StopDMA();
  EXPECT_EQ(Accesses(pc.bus.Log(), 0x22C), (std::vector<Io>{Out(0x22C, 0xD0), Out(0x22C, 0xD3)}));
}

// ---- The interrupt handler and its vector ------------------------------------------------

int old_routine_calls = 0;
void OldRoutine() {
  ++old_routine_calls;
  outp(0x20, 0x20);
}

TEST_F(Dma, ResetIntHandlerRestoresTheSavedRoutineAndMasksTheLine) {
  old_routine_calls = 0;
  const far_routine old{OldRoutine, 0x1234};
  _dos_setvect(kVector, old);
  outp(0x21, inp(0x21) & ~0x20);  // line 5 unmasked before the library's handler goes in
  pc.bus.ClearLog();
  const size_t writes = pc.cpu.VectorWrites().size();

  SB_SetIntHandler();
  EXPECT_EQ(SB_OldIrq, old);
  EXPECT_EQ(_dos_getvect(kVector), far_entry(SB_IntHandler));
  EXPECT_TRUE(pc.bus.Log().empty()) << "installing leaves the mask alone";

  SB_ResetIntHandler();
  EXPECT_EQ(_dos_getvect(kVector), old);
  EXPECT_EQ(Accesses(pc.bus.Log()), (std::vector<Io>{In(0x21, 0x98), Out(0x21, 0xB8)}));
  for (const auto& access : pc.bus.Log()) EXPECT_FALSE(access.interrupts_enabled);
  ASSERT_EQ(pc.cpu.VectorWrites().size(), writes + 2);
  for (size_t i = writes; i < writes + 2; ++i) {
    EXPECT_EQ(pc.cpu.VectorWrites()[i].vector, kVector);
    EXPECT_FALSE(pc.cpu.VectorWrites()[i].interrupts_enabled);
  }
  EXPECT_TRUE(pc.cpu.InterruptFlag());

  // The masked line holds the DSP's next request back; once it is unmasked,
  // the restored routine takes it, not the library's handler.
  SB_InitDMA(1, flat_pointer(0x20000), 16, 0);
  SB_InitSBDMA(1, 22050, 16);
  pc.clock.Advance(16 * kTicksPerByte + 100);
  EXPECT_EQ(card->interrupts_raised(), 1);
  EXPECT_EQ(old_routine_calls, 0);
  SB_DMAComplete = 0;
  outp(0x21, inp(0x21) & ~0x20);
  EXPECT_EQ(old_routine_calls, 1);
  EXPECT_EQ(SB_DMAComplete, 0);
}

// ---- What the transfers do -----------------------------------------------------------------

TEST_F(Dma, SingleCyclePlaybackReachesTheOutputInOrderWithOneInterrupt) {
  char* buf = SB_AllocBuffer();
  ASSERT_NE(buf, nullptr);
  const std::vector<uint8_t> data = Pattern(1000, 3);
  std::memcpy(buf, data.data(), data.size());
  SB_SetIntHandler();
  SB_PlayDMA(buf, 22050, 1000);
  ASSERT_TRUE(pc.WaitUntil([] { return SB_DMAComplete == 1; }, 1000 * kTicksPerByte + 100));

  EXPECT_EQ(card->Output(), data);
  EXPECT_EQ(pc.cpu.Taken(kVector), 1);
  // The handler acknowledges at the DSP, then ends the interrupt.
  EXPECT_EQ(InterruptAccesses(pc.bus.Log()), (std::vector<Io>{In(0x22E, 0x7F), Out(0x20, 0x20)}));

  pc.clock.Advance(100000);
  EXPECT_EQ(card->Output().size(), 1000u);
  EXPECT_EQ(pc.cpu.Taken(kVector), 1);
  EXPECT_EQ(SB_DMAComplete, 1);
  EXPECT_EQ(card->starved(), 0);
  EXPECT_TRUE(pc.dma.channel(1).masked) << "terminal count without auto-initialisation";
  SB_ResetIntHandler();
  SB_FreeBuffer();
}

TEST_F(Dma, RecordingFillsTheBufferFromTheSource) {
  const std::vector<uint8_t> source = Pattern(1500, 11);
  card->SetSource(source);
  char* buf = SB_AllocBuffer();
  ASSERT_NE(buf, nullptr);
  std::memset(buf, 0x5A, 1100);
  SB_SetIntHandler();
  SB_SampleDMA(buf, 11025, 1000);
  ASSERT_TRUE(pc.WaitUntil([] { return SB_DMAComplete == 1; }, 1000 * 90 + 100));

  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 1000,
                         reinterpret_cast<const uint8_t*>(buf)));
  EXPECT_EQ(static_cast<uint8_t>(buf[1000]), 0x5A) << "nothing written behind the block";
  EXPECT_EQ(card->SourceUsed(), 1000u);
  EXPECT_EQ(pc.cpu.Taken(kVector), 1);
  EXPECT_TRUE(card->Output().empty());
  SB_ResetIntHandler();
  SB_FreeBuffer();
}

TEST_F(Dma, AutoInitFlagChangesAtEveryHalf) {
  char* buf = SB_AllocBuffer();
  ASSERT_NE(buf, nullptr);
  SB_SetIntHandler();
  SB_DMAComplete = 1;
  SB_PlayAIDMA(buf, 22050, 512);
  EXPECT_EQ(SB_DMAComplete, 0);
  for (int n : {1, 2, 3}) {
    ASSERT_TRUE(pc.WaitUntil([&] { return pc.cpu.Taken(kVector) == n; }, 256 * kTicksPerByte + 100));
    EXPECT_EQ(SB_DMAComplete, n % 2) << "after interrupt " << n;
  }
  SB_StopDMA();
  SB_ResetIntHandler();
  SB_FreeBuffer();
}

TEST_F(Dma, AutoInitPlaybackRefilledHalfByHalfPlaysALongerSourceWithoutAGapUntilStopped) {
  constexpr int kLen = 2048;
  constexpr int kHalf = kLen / 2;
  const std::vector<uint8_t> source = Pattern(kHalf * 6 + 512, 5);  // six and a half halves
  const int halves_with_data = (static_cast<int>(source.size()) + kHalf - 1) / kHalf;

  char* buf = SB_AllocBuffer();
  ASSERT_NE(buf, nullptr);
  size_t fed = 0;
  auto fill = [&](int half) {
    for (int i = 0; i < kHalf; ++i)
      buf[half * kHalf + i] = static_cast<char>(fed < source.size() ? source[fed++] : 0x80);
  };
  fill(0);
  fill(1);

  SB_SetIntHandler();
  SB_PlayAIDMA(buf, 22050, kLen);
  int seen = SB_DMAComplete;
  int played = 0;
  while (played < halves_with_data) {
    ASSERT_TRUE(pc.WaitUntil([&] { return SB_DMAComplete != seen; }, 2 * kHalf * kTicksPerByte))
        << "after " << played << " halves";
    seen = SB_DMAComplete;
    fill(seen ? 0 : 1);  // a change to 1 ends the first half, a change to 0 the second
    ++played;
  }
  SB_StopDMA();

  const std::vector<uint8_t>& out = card->Output();
  ASSERT_GE(out.size(), source.size());
  EXPECT_TRUE(std::equal(source.begin(), source.end(), out.begin()));
  EXPECT_EQ(pc.cpu.Taken(kVector), played);
  EXPECT_EQ(card->starved(), 0);

  // Stopped: no byte and no interrupt more; the line stays unmasked and the flag as it was.
  const size_t stopped_at = out.size();
  pc.clock.Advance(4 * kLen * kTicksPerByte);
  EXPECT_EQ(card->Output().size(), stopped_at);
  EXPECT_EQ(pc.cpu.Taken(kVector), played);
  EXPECT_TRUE(card->halted());
  EXPECT_FALSE(card->speaker());
  EXPECT_TRUE(pc.dma.channel(1).masked);
  EXPECT_EQ(pc.pic.imr() & 0x20, 0);
  EXPECT_EQ(SB_DMAComplete, seen);
  SB_ResetIntHandler();
  SB_FreeBuffer();
}

// The stop without a reset: halt, speaker off, channel masked, flip-flop
// cleared.
const std::vector<Io> kPlainStop{Out(0x22C, 0xD0), Out(0x22C, 0xD3), Out(0x0A, 0x05),
                                 Out(0x0C, 0x00)};

// A DSP in high-speed mode takes no command: the stop resets it first. The
// model's DSP, like the older cards, only leaves high-speed mode at that
// reset and goes on playing until the halt; the next block then plays and
// interrupts once.
TEST_F(Dma, StopAfterHighSpeedResetsFirstAndTheNextBlockPlaysOnce) {
  char* buf = SB_AllocBuffer();
  ASSERT_NE(buf, nullptr);
  SB_SetIntHandler();
  SB_PlayAIDMA(buf, 44100, 4096);
  EXPECT_TRUE(SB_HighSpeed);
  pc.clock.Advance(1000);
  ASSERT_FALSE(card->Output().empty());

  pc.bus.ClearLog();
  SB_StopDMA();
  std::vector<Io> expected{Out(0x226, 0x01), Out(0x226, 0x00), In(0x22A, 0xAA)};
  expected.insert(expected.end(), kPlainStop.begin(), kPlainStop.end());
  EXPECT_EQ(Accesses(pc.bus.Log(), 0x22C), expected);
  EXPECT_TRUE(FollowsWriteProtocol(pc, 0x22C));
  EXPECT_FALSE(SB_HighSpeed);
  EXPECT_TRUE(card->halted());
  EXPECT_FALSE(card->speaker());
  EXPECT_EQ(card->ignored_bytes(), 0);
  const size_t stopped_at = card->Output().size();
  const int taken = pc.cpu.Taken(kVector);
  pc.clock.Advance(100000);
  EXPECT_EQ(card->Output().size(), stopped_at);
  EXPECT_EQ(pc.cpu.Taken(kVector), taken);

  const std::vector<uint8_t> data = Pattern(300, 9);
  std::memcpy(buf, data.data(), data.size());
  SB_PlayDMA(buf, 22050, 300);
  ASSERT_TRUE(pc.WaitUntil([] { return SB_DMAComplete == 1; }, 300 * kTicksPerByte + 100));
  pc.clock.Advance(100000);
  EXPECT_EQ(pc.cpu.Taken(kVector), taken + 1);
  ASSERT_GE(card->Output().size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), card->Output().end() - 300));

  // That block did not start with 0x90: its stop sends no reset.
  pc.bus.ClearLog();
  SB_StopDMA();
  EXPECT_EQ(Accesses(pc.bus.Log(), 0x22C), kPlainStop);
  SB_ResetIntHandler();
  SB_FreeBuffer();
}

// Only a stop that follows the high-speed command resets the DSP: on some
// cards a reset in a stop that does not need one leaves the interrupt line
// raised.
TEST_F(Dma, EveryOtherStopKeepsItsPortSequence) {
  char* buf = flat_pointer(0x20000);
  struct Row {
    const char* name;
    std::function<void()> before;
  };
  const Row rows[] = {
      {"NothingStarted", [] {}},
      {"SingleCycle", [&] { SB_PlayDMA(buf, 44100, 64); }},
      {"Recording", [&] { SB_SampleDMA(buf, 22050, 64); }},
      {"AutoInitAt22050", [&] { SB_PlayAIDMA(buf, 22050, 512); }},
      {"SecondStopAfterHighSpeed", [&] { SB_PlayAIDMA(buf, 22051, 512); SB_StopDMA(); }},
      {"HighSpeedEndedByTheCallersReset", [&] { SB_PlayAIDMA(buf, 44100, 512); SB_DSPReset(); }},
      {"HighSpeedStartRefused", [&] { SB_PlayAIDMA(buf, 44100, 1); }},
  };
  SB_SetIntHandler();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    pc.clock.Advance(200);
    pc.bus.ClearLog();
    SB_StopDMA();
    EXPECT_EQ(Accesses(pc.bus.Log(), 0x22C), kPlainStop);
    EXPECT_FALSE(SB_HighSpeed);
  }
  SB_ResetIntHandler();
}

}  // namespace
