// The parts of the bare-metal backend that need no PC: its formatted scan
// held against the host's C library, the environment taken from a kernel
// command line, the allocator behind DPMI 0100h and 0101h, and which DOS
// vector numbers reach its per-line tables.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "baremetal/dosmem.h"
#include "baremetal/environment.h"
#include "baremetal/text.h"
#include "baremetal/vectors.h"

namespace {

int Scan(const char* input, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = baremetal::ScanText(input, format, args);
  va_end(args);
  return n;
}

// ---- sscanf ----------------------------------------------------------------------

struct ScanCase {
  const char* input;
  const char* format;
};

// The formats the card library scans BLASTER's fields with, on what follows
// a field's letter, and the neighbours that share their code paths.
const ScanCase kShortHex[] = {
    {"220 I5 D1", "%3hx"}, {"2200", "%3hx"},  {" 220", "%3hx"}, {"\t\n240", "%3hx"},
    {"FfF", "%3hx"},       {"x220", "%3hx"},  {"", "%3hx"},     {"   ", "%3hx"},
    {"0x2", "%3hx"},       {"0x22", "%5hx"},  {"0xg", "%3hx"},  {"-1", "%3hx"},
    {"+1f", "%3hx"},       {"7", "%3hx"},     {"12345", "%hx"}, {"1G", "%3hx"},
};
const ScanCase kInt[] = {
    {"5 D1", "%d"}, {"10", "%d"}, {"-1", "%d"}, {"  +7", "%d"}, {"261", "%d"},
    {"x", "%d"},    {"", "%d"},   {"-", "%d"},  {"12abc", "%d"}, {"2147483647", "%d"},
    {"99", "%1d"},  {"-99", "%2d"}, {"7", "%u"}, {"0x1A", "%x"}, {"1a", "%X"},
};

TEST(BaremetalScan, ShortHexFieldsMatchTheHostLibrary) {
  for (const ScanCase& c : kShortHex) {
    SCOPED_TRACE(std::string("\"") + c.input + "\" with " + c.format);
    unsigned short want = 0xBEEF, got = 0xBEEF;
    EXPECT_EQ(Scan(c.input, c.format, &got), std::sscanf(c.input, c.format, &want));
    EXPECT_EQ(got, want);
  }
}

TEST(BaremetalScan, IntFieldsMatchTheHostLibrary) {
  for (const ScanCase& c : kInt) {
    SCOPED_TRACE(std::string("\"") + c.input + "\" with " + c.format);
    int want = -12345, got = -12345;
    EXPECT_EQ(Scan(c.input, c.format, &got), std::sscanf(c.input, c.format, &want));
    EXPECT_EQ(got, want);
  }
}

TEST(BaremetalScan, SeveralDirectivesMatchTheHostLibrary) {
  const ScanCase cases[] = {
      {"A220 I5", "A%x I%d"}, {"A220 X5", "A%x I%d"}, {"1  2", "%d %d"},   {"1", "%d %d"},
      {"3 4", "%*d %d"},      {"%7", "%%%d"},        {"7", "%%%d"},       {"", "A%d"},
      {"5,6", "%d,%d"},       {"5;6", "%d,%d"},      {"ab", "%hhx%d"},    {"-2 9", "%ld%d"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.input + "\" with " + c.format);
    long want[2] = {-1, -1}, got[2] = {-1, -1};
    EXPECT_EQ(Scan(c.input, c.format, &got[0], &got[1]),
              std::sscanf(c.input, c.format, &want[0], &want[1]));
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
  }
}

TEST(BaremetalText, FindCharAndLengthMatchTheHostLibrary) {
  const char text[] = "a220 A240 I5";
  for (int c : {'A', 'a', 'I', 'D', '\0', ' '}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(baremetal::FindChar(text, c), std::strchr(text, c));
  }
  EXPECT_EQ(baremetal::TextLength(text), std::strlen(text));
  EXPECT_EQ(baremetal::TextLength(""), 0u);
  EXPECT_EQ(baremetal::CompareText("CARDTEST", "CARDTEST"), 0);
  EXPECT_LT(baremetal::CompareText("CARD", "CARDTEST"), 0);
  EXPECT_GT(baremetal::CompareText("b", "a"), 0);
}

// ---- The environment --------------------------------------------------------------

struct Variable {
  const char* name;
  const char* value;  // nullptr: absent
};

struct EnvCase {
  const char* name;
  const char* command_line;
  std::vector<Variable> expect;
  int count;
};

const EnvCase kEnvCases[] = {
    {"QemuAppend", "/tmp/cardtest.elf BLASTER=A220 I5 D1 CARDTEST=single",
     {{"BLASTER", "A220 I5 D1"}, {"CARDTEST", "single"}}, 2},
    {"PathOnly", "/boot/vocplay.elf", {{"BLASTER", nullptr}}, 0},
    {"Empty", "", {{"BLASTER", nullptr}}, 0},
    {"GrubLineWithoutThePath", "BLASTER=A220 I5 D1 CARDTEST=single",
     {{"BLASTER", "A220 I5 D1"}, {"CARDTEST", "single"}}, 2},
    {"WordsBeforeTheFirstVariableIgnored", "k stray words X=1", {{"X", "1"}, {"stray", nullptr}}, 1},
    {"BlanksJoinedByOneSpace", "k  X=1   two\t spaces ", {{"X", "1 two spaces"}}, 1},
    {"FirstOfTwoWins", "k A=1 A=2", {{"A", "1"}}, 2},
    {"EmptyValue", "k B= C=3", {{"B", ""}, {"C", "3"}}, 2},
    {"EqualsSignsInTheValue", "k B=a=b =c", {{"B", "a=b =c"}}, 1},
    {"NamesAreCaseSensitive", "k blaster=A240 BLASTER=A220", {{"BLASTER", "A220"}, {"blaster", "A240"}}, 2},
    {"PathInFrontAndAFieldMore", "/boot/cardtest.elf BLASTER=A240 I7 D3 T6", {{"BLASTER", "A240 I7 D3 T6"}}, 1},
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class BaremetalEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(BaremetalEnvironment, Variables) {
  const EnvCase& c = GetParam();
  baremetal::Environment env;
  EXPECT_TRUE(env.Parse(c.command_line));
  EXPECT_EQ(env.count(), c.count);
  for (const Variable& v : c.expect) {
    SCOPED_TRACE(v.name);
    const char* got = env.Get(v.name);
    if (v.value == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, v.value);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, BaremetalEnvironment, ::testing::ValuesIn(kEnvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller may search the whole value: it must end where the variable does.
TEST(BaremetalEnvironmentStorage, EachValueEndsWhereItsVariableDoes) {
  baremetal::Environment env;
  ASSERT_TRUE(env.Parse("k BLASTER=A220 I5 NEXT=D1 d2"));
  const char* blaster = env.Get("BLASTER");
  ASSERT_NE(blaster, nullptr);
  EXPECT_EQ(std::strchr(blaster, 'D'), nullptr);
  EXPECT_EQ(std::strchr(blaster, 'd'), nullptr);
  // Parsing again replaces everything.
  ASSERT_TRUE(env.Parse("k OTHER=1"));
  EXPECT_EQ(env.Get("BLASTER"), nullptr);
  EXPECT_STREQ(env.Get("OTHER"), "1");
}

TEST(BaremetalEnvironmentStorage, WhatDoesNotFitIsLeftOutAndReported) {
  std::string many = "k";
  for (int i = 0; i < baremetal::Environment::kMaxVariables + 3; ++i)
    many += " V" + std::to_string(i) + "=" + std::to_string(i);
  baremetal::Environment env;
  EXPECT_FALSE(env.Parse(many.c_str()));
  EXPECT_EQ(env.count(), baremetal::Environment::kMaxVariables);
  EXPECT_STREQ(env.Get("V15"), "15");
  EXPECT_EQ(env.Get("V16"), nullptr);

  const std::string long_value = "k A=1 LONG=" + std::string(2 * baremetal::Environment::kStorage, 'x');
  EXPECT_FALSE(env.Parse(long_value.c_str()));
  EXPECT_STREQ(env.Get("A"), "1");
  const char* cut = env.Get("LONG");
  ASSERT_NE(cut, nullptr);
  EXPECT_GT(std::strlen(cut), 0u);
  EXPECT_LT(std::strlen(cut), baremetal::Environment::kStorage);
}

// ---- DOS memory ------------------------------------------------------------------------

constexpr uint16_t kBlock = 0x0FFF;  // what SB_AllocBuffer asks for

// Memory as QEMU leaves it to a multiboot kernel: 639 KiB below the EBDA,
// the BIOS data area, and the multiboot information with its command line
// at 0x9500.
baremetal::DosMemory QemuLayout() {
  baremetal::DosMemory m;
  m.Init(0, 0x9FC00);
  EXPECT_TRUE(m.Reserve(0, 0x500));
  EXPECT_TRUE(m.Reserve(0x9500, 0x9574));
  EXPECT_TRUE(m.Reserve(0x9580, 0x95A1));  // ends inside a paragraph: all of it is kept
  EXPECT_TRUE(m.Reserve(0x100000, 0x120000));  // above the arena: costs nothing
  return m;
}

TEST(BaremetalDosMemory, FirstFitAroundWhatIsReserved) {
  baremetal::DosMemory m = QemuLayout();
  std::vector<uint16_t> got;
  uint16_t segment;
  while (m.Allocate(kBlock, &segment)) got.push_back(segment);
  // Below 0x9500 there is too little; then block after block up to the EBDA.
  std::vector<uint16_t> expected;
  for (uint32_t s = 0x95B; s + kBlock <= 0x9FC0; s += kBlock) expected.push_back(static_cast<uint16_t>(s));
  EXPECT_EQ(got, expected);
  // What is left below the information still serves a smaller block.
  ASSERT_TRUE(m.Allocate(0x100, &segment));
  EXPECT_EQ(segment, 0x50);
}

TEST(BaremetalDosMemory, AFreedBlockIsTheNextOneHandedOut) {
  baremetal::DosMemory m = QemuLayout();
  uint16_t a, b, c, again;
  ASSERT_TRUE(m.Allocate(kBlock, &a));
  ASSERT_TRUE(m.Allocate(kBlock, &b));
  ASSERT_TRUE(m.Allocate(kBlock, &c));
  EXPECT_TRUE(m.Free(b));
  EXPECT_FALSE(m.Free(b)) << "already given back";
  EXPECT_FALSE(m.Free(static_cast<uint16_t>(a + 1))) << "no block starts there";
  ASSERT_TRUE(m.Allocate(kBlock, &again));
  EXPECT_EQ(again, b);
  EXPECT_TRUE(m.Free(a));
  ASSERT_TRUE(m.Allocate(kBlock, &again));
  EXPECT_EQ(again, a);
}

TEST(BaremetalDosMemory, RefusesWhatCannotBeHad) {
  baremetal::DosMemory m;
  m.Init(0x10, 0x10000);  // 0x10000 bytes from paragraph 1: 0xFFF paragraphs
  uint16_t segment;
  EXPECT_FALSE(m.Allocate(0, &segment));
  EXPECT_FALSE(m.Allocate(0x1000, &segment));
  ASSERT_TRUE(m.Allocate(kBlock, &segment));
  EXPECT_EQ(segment, 1);
  EXPECT_FALSE(m.Allocate(1, &segment));

  // The table of blocks has a size of its own.
  m.Init(0, 0x90000);
  for (int i = 0; i < baremetal::DosMemory::kMaxBlocks; ++i) ASSERT_TRUE(m.Allocate(1, &segment));
  EXPECT_FALSE(m.Allocate(1, &segment));
}

// ---- Interrupt vectors -------------------------------------------------------------

// _dos_getvect and _dos_setvect index tables of one entry per line with the
// line a vector gives: a vector past the last line must give none.
TEST(BaremetalVectors, OnlyTheFirst8259sDosVectorsGiveALine) {
  struct Row {
    unsigned vector;
    bool served;
    unsigned line;
  };
  const Row rows[] = {
      {0, false, 0},          {7, false, 0},  // processor exceptions under DOS
      {8, true, 0},           {13, true, 5},   {15, true, 7},
      {16, false, 0},         {0x20, false, 0},  // the IDT vector of line 0 here, not a DOS number
      {0x70, false, 0},       {0xFFFFFFFFu, false, 0},
      {0x80000008u, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.vector);
    unsigned line = 0xBAD;
    EXPECT_EQ(baremetal::DosVectorLine(row.vector, &line), row.served);
    EXPECT_EQ(line, row.served ? row.line : 0xBADu) << "a refused vector leaves the line alone";
  }
}

}  // namespace
