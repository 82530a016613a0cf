// Card detection, DSP reset and direct DSP I/O, run against the model of the PC.
#include <cstdlib>
#include <string>
#include <vector>

#include "sb_fixture.h"

namespace {

// Values the variables hold before a detection, so that "unchanged" shows.
constexpr uint16_t kOldBase = 0x0111;
// Each old value is distinct and differs from every result the tests below expect, so a variable
// left alone can't pass for one that was written.
constexpr uint16_t kOldRead = 0x0222;
constexpr uint16_t kOldWrite = 0x0333;
constexpr uint16_t kOldData = 0x0444;
constexpr uint8_t kOldIrq = 0x55;
constexpr uint8_t kOldDma = 0x66;

void SetOldValues() {
  SB_Base = kOldBase;
  P_Read = kOldRead;
  P_Write = kOldWrite;
  P_Data = kOldData;
  SB_Irq = kOldIrq;
  SB_Dma = kOldDma;
}

// ---- BLASTER ---------------------------------------------------------------------

struct BlasterCase {
  const char* name;
  const char* value;  // nullptr: BLASTER not set
  uint16_t card;      // base port of the card in the machine, 0 for none
  // Return value of SB_Detect: 1 only if a card answers the reset at the base that was read. IRQ
  // and DMA can be stored even when this is 0.
  int result;
  uint16_t base;
  // Only the low byte is kept: I261 is 0x105 and gives 5, and D-1 gives 0xFF.
  uint8_t irq;
  uint8_t dma;
  bool ports_set;     // P_Read, P_Write, P_Data derived from the base (else unchanged)
};

// The fields are stored in the order base, IRQ, DMA, and the first one missing ends the work.
// "A220 D1" therefore stores 0x220 but leaves SB_Dma at 0x66, although D1 is there.
const BlasterCase kBlasterCases[] = {
    {"UpperCase", "A220 I5 D1", 0x220, 1, 0x220, 5, 1, true},
    {"LowerCase", "a220 i5 d1", 0x220, 1, 0x220, 5, 1, true},
    {"UpperCaseWinsOverEarlierLower", "a240 A220 I5 D1", 0x220, 1, 0x220, 5, 1, true},
    {"UpperCaseIrqWinsOverEarlierLower", "A220 i3 I7 d0 D1", 0x220, 1, 0x220, 7, 1, true},
    {"FieldsInAnyOrder", "D1 I5 A220", 0x220, 1, 0x220, 5, 1, true},
    {"AmongOtherFields", "T6 A220 I10 D5 H7 P330", 0x220, 1, 0x220, 10, 5, true},
    {"AtMostThreeHexDigits", "A2200 I5 D1", 0x220, 1, 0x220, 5, 1, true},
    {"SpaceBeforeBaseSkipped", "A 220 I5 D1", 0x220, 1, 0x220, 5, 1, true},
    {"BaseOutsideProbedRange", "A280 I5 D1", 0x280, 1, 0x280, 5, 1, true},
    {"LowEightBitsOfIrqAndDma", "A220 I261 D-1", 0x220, 1, 0x220, 5, 0xFF, true},
    {"NoCardAtTheBase", "A220 I5 D1", 0, 0, 0x220, 5, 1, true},
    {"CardElsewhere", "A220 I5 D1", 0x240, 0, 0x220, 5, 1, true},
    {"NotSet", nullptr, 0x220, 0, kOldBase, kOldIrq, kOldDma, false},
    {"Empty", "", 0x220, 0, kOldBase, kOldIrq, kOldDma, false},
    {"NoBase", "I5 D1", 0x220, 0, kOldBase, kOldIrq, kOldDma, false},
    {"NoIrq", "A220 D1", 0x220, 0, 0x220, kOldIrq, kOldDma, false},
    {"NoDma", "A220 I5", 0x220, 0, 0x220, 5, kOldDma, false},
    // A letter with nothing its format converts counts as missing.
    {"BaseNotHex", "AX I5 D1", 0x220, 0, kOldBase, kOldIrq, kOldDma, false},
    {"BaseAtEnd", "I5 D1 A", 0x220, 0, kOldBase, kOldIrq, kOldDma, false},
    {"IrqNotDecimal", "A220 Ix D1", 0x220, 0, 0x220, kOldIrq, kOldDma, false},
    {"DmaAtEnd", "A220 I5 D", 0x220, 0, 0x220, 5, kOldDma, false},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const BlasterCase& c, std::ostream* os) { *os << c.name; }

class BlasterParsing : public SbTest, public ::testing::WithParamInterface<BlasterCase> {};

TEST_P(BlasterParsing, StoresWhatTheValueGives) {
  const BlasterCase& c = GetParam();
  // The card keeps IRQ 5 and DMA 1 even for rows that give I7 or I10 D5. Those rows still expect
  // 1, so detection proves the base alone.
  if (c.card) pc.InstallCard({c.card, 5, 1});
  if (c.value) setenv("BLASTER", c.value, 1);
  SetOldValues();

  EXPECT_EQ(SB_Detect(), c.result);
  EXPECT_EQ(SB_Base, c.base);
  EXPECT_EQ(SB_Irq, c.irq);
  EXPECT_EQ(SB_Dma, c.dma);
  if (c.ports_set) {
    EXPECT_EQ(P_Read, c.base + 0x0A);
    EXPECT_EQ(P_Write, c.base + 0x0C);
    EXPECT_EQ(P_Data, c.base + 0x0E);
    // The reset goes to the base that was read, whether a card is there or not.
    const std::vector<Io> log = Accesses(pc.bus.Log());
    // Two writes and at least one read. The assertion ends the test here, before log[0] and log[1]
    // are indexed in a log that is too short.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], Out(c.base + 6, 1));
    EXPECT_EQ(log[1], Out(c.base + 6, 0));
  } else {
    // This holds even where SB_Base did change, as in NoIrq: the ports are derived only once all
    // three fields have been read.
    EXPECT_EQ(P_Read, kOldRead);
    EXPECT_EQ(P_Write, kOldWrite);
    EXPECT_EQ(P_Data, kOldData);
    EXPECT_TRUE(pc.bus.Log().empty()) << "no reset without all three fields";
  }
}

INSTANTIATE_TEST_SUITE_P(Blaster, BlasterParsing, ::testing::ValuesIn(kBlasterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Probing -----------------------------------------------------------------------

// What a failed reset at `base` looks like on the bus: both writes, then
// 100 reads that find no 0xAA.
void AppendFailedReset(std::vector<Io>& log, uint16_t base) {
  log.push_back(Out(base + 6, 1));
  log.push_back(Out(base + 6, 0));
  // 0xFF is what a port with no card behind it reads. An installed card that isn't ready yet reads
  // 0, so this helper fits empty bases only.
  for (int i = 0; i < 100; ++i) log.push_back(In(base + 0x0A, 0xFF));
}

using DetectBase = SbTest;

TEST_F(DetectBase, NoCardResetsAllSixCandidatesInOrder) {
  SetOldValues();
  EXPECT_EQ(SB_DetectBase(), 0);
  // The base steps by 0x10 and has gone one past the last candidate, 0x260. The exact log below
  // shows that 0x270 itself is never reset.
  EXPECT_EQ(SB_Base, 0x270);
  EXPECT_EQ(P_Read, kOldRead);
  EXPECT_EQ(P_Write, kOldWrite);
  EXPECT_EQ(P_Data, kOldData);
  EXPECT_EQ(SB_Irq, kOldIrq);
  EXPECT_EQ(SB_Dma, kOldDma);

  std::vector<Io> expected;
  for (uint16_t base : {0x210, 0x220, 0x230, 0x240, 0x250, 0x260})
    AppendFailedReset(expected, base);
  // Six candidates with 2 writes and 100 reads each make 612 accesses, compared one by one.
  EXPECT_EQ(Accesses(pc.bus.Log()), expected);
}

TEST_F(DetectBase, CardAt240IsFoundAfterThreeFailedResets) {
  pcmodel::Dsp& card = pc.InstallCard({0x240, 5, 1});
  SetOldValues();
  EXPECT_EQ(SB_DetectBase(), 0x240);
  EXPECT_EQ(SB_Base, 0x240);
  // A successful probe sets the ports from the base, while IRQ and DMA keep their old values
  // because probing can't learn them.
  EXPECT_EQ(P_Read, 0x24A);
  EXPECT_EQ(P_Write, 0x24C);
  EXPECT_EQ(P_Data, 0x24E);
  EXPECT_EQ(SB_Irq, kOldIrq);
  EXPECT_EQ(SB_Dma, kOldDma);

  std::vector<Io> expected;
  for (uint16_t base : {0x210, 0x220, 0x230}) AppendFailedReset(expected, base);
  expected.push_back(Out(0x246, 1));
  expected.push_back(Out(0x246, 0));
  // The first 0xAA ends the probing, so 0x250 and 0x260 see no access.
  expected.push_back(In(0x24A, 0xAA));
  EXPECT_EQ(Accesses(pc.bus.Log()), expected);
  EXPECT_EQ(card.reset_state(), pcmodel::Dsp::ResetState::Running);
}

// ---- Reset -------------------------------------------------------------------------

struct ResetCase {
  int ready_on_read;  // the read after the reset that gives 0xAA
  int result;
  // Equals ready_on_read up to the limit of 100: a card ready on read 101 gets 100 reads and
  // result 0.
  int reads;          // reads of base + 0x0A the library makes
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << "ready on read " << c.ready_on_read; }

class DspReset : public SbTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(DspReset, AnswerCountsOnlyWithinAHundredReads) {
  const ResetCase& c = GetParam();
  pc.InstallCard({0x220, 5, 1}).SetReadsUntilReady(c.ready_on_read);
  SetOldValues();
  // Only the base is set. P_Read still holds 0x0222, so reads at 0x22A show that the reset works
  // out its port from SB_Base.
  SB_Base = 0x220;

  EXPECT_EQ(SB_DSPReset(), c.result);

  std::vector<Io> expected{Out(0x226, 1), Out(0x226, 0)};
  // With ready_on_read at 101 no i matches, and all 100 expected reads are 0.
  for (int i = 1; i <= c.reads; ++i) expected.push_back(In(0x22A, i == c.ready_on_read ? 0xAA : 0));
  EXPECT_EQ(Accesses(pc.bus.Log()), expected);
  // The port variables are neither read nor written.
  EXPECT_EQ(P_Read, kOldRead);
  EXPECT_EQ(P_Write, kOldWrite);
  EXPECT_EQ(P_Data, kOldData);
}

// The rows sit on the edges: first read, second read, last read that counts, and one too late.
INSTANTIATE_TEST_SUITE_P(ReadsBeforeReady, DspReset,
                         ::testing::Values(ResetCase{1, 1, 1}, ResetCase{2, 1, 2},
                                           ResetCase{100, 1, 100}, ResetCase{101, 0, 100}),
                         [](const auto& info) {
                           return "ReadyOnRead" + std::to_string(info.param.ready_on_read);
                         });

// ---- Direct I/O --------------------------------------------------------------------

// A card at 0x220 found by probing; its DSP stays busy for two status reads
// after every byte it takes, so each wait has to spin.
class DirectIo : public SbTest {
 protected:
  void SetUp() override {
    card = &pc.InstallCard({0x220, 5, 1});
    card->SetBusyReads(2);
    // A fatal failure in SetUp keeps the test body from running, so no test does I/O on a base
    // that wasn't found.
    ASSERT_EQ(SB_DetectBase(), 0x220);
    pc.bus.ClearLog();
  }
  // Borrowed from pc, which holds the card; set anew in SetUp for each test.
  pcmodel::Dsp* card = nullptr;
};

TEST_F(DirectIo, SpeakerFollowsTheArgument) {
  struct Row {
    int t;
    uint8_t command;
    bool on;
  };
  // Any non-zero argument switches on, negative ones too. Row -1 follows a row that is already on,
  // so the command must go out even when the state doesn't change.
  for (const Row& row : {Row{1, 0xD1, true}, Row{0, 0xD3, false}, Row{2, 0xD1, true},
                         Row{-1, 0xD1, true}, Row{0, 0xD3, false}}) {
    SCOPED_TRACE(row.t);
    pc.bus.ClearLog();
    SB_Speaker(row.t);
    EXPECT_EQ(Written(pc.bus.Log(), 0x22C), std::vector<uint8_t>{row.command});
    EXPECT_EQ(card->speaker(), row.on);
    EXPECT_TRUE(FollowsWriteProtocol(pc, 0x22C));
  }
}

TEST_F(DirectIo, PlayByteSendsCommandThenSampleEachAfterItsOwnWait) {
  // This byte leaves the DSP busy for two reads, so the wait before the first 0x10 below has to
  // spin as well.
  SB_Speaker(1);
  pc.bus.ClearLog();
  SB_PlayByte(0x42);
  SB_PlayByte(0xFF);

  // Port 0x22C gives the status when read and takes bytes when written. Bit 7 set means busy: 0xFF
  // twice, then 0x7F lets the byte go.
  const std::vector<Io> expected{In(0x22C, 0xFF), In(0x22C, 0xFF), In(0x22C, 0x7F), Out(0x22C, 0x10),
                                 In(0x22C, 0xFF), In(0x22C, 0xFF), In(0x22C, 0x7F), Out(0x22C, 0x42),
                                 In(0x22C, 0xFF), In(0x22C, 0xFF), In(0x22C, 0x7F), Out(0x22C, 0x10),
                                 In(0x22C, 0xFF), In(0x22C, 0xFF), In(0x22C, 0x7F), Out(0x22C, 0xFF)};
  EXPECT_EQ(Accesses(pc.bus.Log()), expected);
  EXPECT_EQ(card->Output(), (std::vector<uint8_t>{0x42, 0xFF}));
}

TEST_F(DirectIo, SampleByteWaitsForTheReadBufferThenReadsOnce) {
  // Undoes the two busy reads from SetUp, leaving one status read before the command so that only
  // the read buffer's delay shows.
  card->SetBusyReads(0);
  card->SetReadDelay(2);
  card->SetSource({0x37, 0xC8});

  EXPECT_EQ(SB_SampleByte(), 0x37);
  // At 0x22E bit 7 has the opposite sense: 0x7F means no data yet, 0xFF means a byte is ready.
  // Only then is 0x22A read, once.
  const std::vector<Io> expected{In(0x22C, 0x7F), Out(0x22C, 0x20), In(0x22E, 0x7F),
                                 In(0x22E, 0x7F), In(0x22E, 0xFF), In(0x22A, 0x37)};
  EXPECT_EQ(Accesses(pc.bus.Log()), expected);
  EXPECT_EQ(SB_SampleByte(), 0xC8);
  // Two calls used two samples, so no sample was skipped or read twice.
  EXPECT_EQ(card->SourceUsed(), 2u);
}

}  // namespace
