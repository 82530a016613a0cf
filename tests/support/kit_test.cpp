// The kit's own footing: the bytes of the project's one VOC writer, spelled
// out from the format, and a reset of the module state that misses no
// variable.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/vocfile.h"
#include "kit.h"

using namespace kit;

TEST(VocWriter, WritesTheFormatsBytes) {
  struct Case {
    const char* what;
    Bytes got, expected;
  } cases[] = {
      {"header: signature, 0x1A, first block at 26, version 1.10, check word 0x1129",
       VocHeader(), Bytes("Creative Voice File\x1A\x1A\x00\x0A\x01\x29\x11", 26)},
      {"type 9: rate 44100, 8 bits, mono, format 0, reserved", Sound9(44100, Samples({1, 2})),
       Bytes("\x09\x0E\x00\x00\x44\xAC\x00\x00\x08\x01\x00\x00\x00\x00\x00\x00\x01\x02", 18)},
      {"type 1: time constant, packing 0", Sound1(0xA6, Samples({0x80})),
       Bytes("\x01\x03\x00\x00\xA6\x00\x80", 7)},
      {"type 2", Sound2(Samples({7})), Bytes("\x02\x01\x00\x00\x07", 5)},
      {"type 3: 16-bit length, time constant", Silence(0x1234), Bytes("\x03\x03\x00\x00\x34\x12\xA5", 7)},
      {"terminator with its length bytes", Terminator(), Bytes(4, '\0')},
      {"a body of 70000 bytes", Block(5, Bytes(70000, 'x')).substr(0, 4), Bytes("\x05\x70\x11\x01", 4)},
      {"time constant of 22050 Hz, to the nearest", Bytes(1, (char)vocfile::TimeConstant(22050)),
       Bytes(1, '\xD3')},
      {"time constant of 44100 Hz", Bytes(1, (char)vocfile::TimeConstant(44100)), Bytes(1, '\xE9')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(VocWriter, GoesOnInContinuationBlocksPastThe24BitLength) {
  // Type 1 holds 2 field bytes and 0xFFFFFD samples, each type 2 0xFFFFFF.
  const size_t samples = 0xFFFFFD + 0xFFFFFF + 5;
  Bytes s(samples, '\x90');
  s[0] = 1;
  s[samples - 1] = 2;
  const Bytes voc = VocRecording(s, 44100, 1);
  const auto blocks = VocBlocks(voc);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, 1);
  EXPECT_EQ(blocks[0].length, 0xFFFFFFu);
  EXPECT_EQ(voc.substr(blocks[0].body, 2), Bytes("\xE9\x00", 2));
  EXPECT_EQ(voc[blocks[0].body + 2], 1) << "the first sample follows the fields";
  EXPECT_EQ(blocks[1].type, 2);
  EXPECT_EQ(blocks[1].length, 0xFFFFFFu);
  EXPECT_EQ(blocks[2].type, 2);
  EXPECT_EQ(blocks[2].length, 5u);
  EXPECT_EQ(voc.substr(voc.size() - 5), Bytes("\x02", 1) + Terminator()) << "the last sample, then the end";
  EXPECT_EQ(voc.size(), 26 + 3 * 4 + 2 + samples + 4);
}

// Each module variable that src/vordaxil.h declares must be put back by
// ResetConverterState; a variable added to the converter and not to the
// reset would carry one test's run into the next.
TEST(ResetConverterState, CoversEveryModuleVariable) {
  const Bytes header = ReadFile(VORDAXIL_HEADER);
  const Bytes reset = ReadFile(KIT_STATE_SOURCE);
  ASSERT_FALSE(header.empty());
  ASSERT_FALSE(reset.empty());
  const std::regex decl(R"(^extern\s+([^;()]*?)\b(\w+)\s*(\[[^\]]*\])?\s*;)", std::regex::multiline);
  std::set<std::string> names;
  for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it) {
    if ((*it)[1].str().find("const") != std::string::npos) continue;  // tapbuf never changes
    names.insert((*it)[2].str());
  }
  for (const char* known : {"raw", "cur", "fout", "tfh", "wlen"})
    EXPECT_EQ(names.count(known), 1u) << "the declarations were not read: " << known;
  for (const std::string& name : names) {
    const std::regex assigned("(^|[^\\w.])" + name + R"(\s*(=[^=]|\.clear\(\))|memset\()" + name + "\\b");
    EXPECT_TRUE(std::regex_search(reset, assigned)) << name << " is not reset in " << KIT_STATE_SOURCE;
  }
}
