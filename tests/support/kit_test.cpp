// The kit's own footing: the bytes of the project's one VOC writer, spelled
// out from the format, and a reset of the module state that misses no
// variable.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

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

// The project's one set of little-endian helpers, against the bytes the
// formats spell out: every reader and writer of VOC, TAP and WAV fields and
// the test kit itself rely on them.
TEST(LittleEndian, FieldsAreLeastSignificantByteFirst) {
  struct Case {
    uint32_t value;
    int width;
    Bytes bytes;
  } cases[] = {
      {0x1129, 2, Bytes("\x29\x11", 2)},          // a VOC check word
      {0xFFFFFF, 3, Bytes("\xFF\xFF\xFF", 3)},   // the longest VOC block body
      {0x011170, 3, Bytes("\x70\x11\x01", 3)},
      {44100, 4, Bytes("\x44\xAC\x00\x00", 4)},  // a type-9 rate
      {0x80000001, 4, Bytes("\x01\x00\x00\x80", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(GetLE(p, c.width), c.value);
    unsigned char put[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    PutLE(put, c.value, c.width);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(put), 4), c.bytes + Bytes(4 - c.width, '\xAA'))
        << "only the field's own bytes are written";
    Bytes appended = "x";
    PutLE(appended, c.value, c.width);
    EXPECT_EQ(appended, "x" + c.bytes);
    EXPECT_EQ(LE(c.value, c.width), c.bytes);
    EXPECT_EQ(ReadLE("yz" + c.bytes, 2, c.width), c.value);
  }
  EXPECT_THROW(ReadLE(Bytes("\x01\x02", 2), 1, 2), std::out_of_range) << "a field past the end";
}

// The module variables that the converter's headers declare (vordaxil.h,
// and the header of each module that keeps its own, such as replace.h):
// those of a constant type are left out, as tapbuf, but not a pointer to
// constant text, which may be set.
std::set<std::string> DeclaredModuleVariables() {
  const std::regex decl(R"(^extern\s+([^;()]*?)\b(\w+)\s*(\[[^\]]*\])?\s*;)", std::regex::multiline);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(VORDAXIL_SOURCES)) {
    if (e.path().extension() != ".h") continue;
    const Bytes header = ReadFile(e.path());
    for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it) {
      const std::string type = (*it)[1].str();
      if (type.find("const") != std::string::npos && type.find('*') == std::string::npos) continue;
      names.insert((*it)[2].str());
    }
  }
  return names;
}

// Each module variable that a header declares must be put back by
// ResetConverterState; a variable added to the converter and not to the
// reset would carry one test's run into the next.
TEST(ResetConverterState, CoversEveryModuleVariable) {
  const Bytes reset = ReadFile(KIT_STATE_SOURCE);
  ASSERT_FALSE(reset.empty());
  const std::set<std::string> names = DeclaredModuleVariables();
  for (const char* known : {"raw", "cur", "fout", "tfh", "wlen", "walk", "pulseunits", "livetemps", "signalprefix"})
    EXPECT_EQ(names.count(known), 1u) << "the declarations were not read: " << known;
  for (const std::string& name : names) {
    const std::regex assigned("(^|[^\\w.])" + name + R"(\s*(=[^=]|\.clear\(\))|memset\()" + name + "\\b");
    EXPECT_TRUE(std::regex_search(reset, assigned)) << name << " is not reset in " << KIT_STATE_SOURCE;
  }
}

// Variables that keep a value from one call to the next but that the reset
// leaves alone, each with the reason. The check below finds each of them in
// the sources, so that the list says no more than is there.
const std::map<std::string, std::string> kNotReset = {
    {"installed",
     "replace.cpp, function-static: the signal handling is installed once in a process and stays for "
     "every run after, in the test process as in the program"},
    {"altstack", "replace.cpp: the signal handlers' own stack, memory that carries nothing from one signal "
                 "to the next"},
    {"chunk", "replace.cpp, function-static: the copy's buffer, filled before each use"},
    {"counter", "replace.cpp, function-static: numbers the private names a rename goes through; a count "
                "that only grows keeps them apart, whatever run of the process made them"},
    {"windowsmade", "stream.cpp: the windows of the mapping made in a run, for the window hook; each run's "
                    "guard of the mapping sets it to 0 before any window is made"},
};

// The reset reaches only what the headers declare: a variable at namespace
// scope in a converter source (an anonymous namespace included, alignas or
// not) or a function-static one that no header declares would keep one
// run's value into the next unseen, unless kNotReset says why it may.
// A namespace-scope definition is a line at the left margin, as the sources
// are laid out (function bodies and members are indented); a function-static
// one is an indented line that begins with "static" and defines no function.
TEST(ResetConverterState, EveryModuleVariableIsDeclaredInAHeader) {
  const std::set<std::string> declared = DeclaredModuleVariables();
  const std::regex at_namespace_scope(
      R"(^(?!constexpr|const |static constexpr|static const|using|typedef|extern|return|template|namespace|struct|class|enum|#|//|\})(?:alignas\([^)]*\)\s+)?[A-Za-z_][\w:<>,* ]*?\b(\w+)\s*(\[[^\]]*\])?\s*(=[^;]*|\{[^;]*\})?;)",
      std::regex::multiline);
  const std::regex function_static(
      R"(^[ \t]+static\s+(?!constexpr\b|const\b)(?:thread_local\s+)?[A-Za-z_][\w:<>,]*(?:[\s*&]+[A-Za-z_][\w:<>,]*)*?[\s*&]+(\w+)\s*(\[[^\]]*\])?\s*(=[^;]*|\{[^;]*\})?;)",
      std::regex::multiline);
  int files = 0;
  std::set<std::string> seen;
  for (const auto& e : std::filesystem::directory_iterator(VORDAXIL_SOURCES)) {
    if (e.path().extension() != ".cpp") continue;
    ++files;
    const Bytes src = ReadFile(e.path());
    for (const std::regex* kind : {&at_namespace_scope, &function_static})
      for (std::sregex_iterator it(src.begin(), src.end(), *kind), end; it != end; ++it) {
        const std::string name = (*it)[1].str();
        seen.insert(name);
        EXPECT_TRUE(declared.count(name) == 1 || kNotReset.count(name) == 1)
            << e.path().filename().string() << ": " << (*it)[0].str()
            << " is declared in no header, and kNotReset does not say why the reset may leave it";
      }
  }
  EXPECT_GE(files, 5) << "the sources were not found in " << VORDAXIL_SOURCES;
  for (const char* known : {"raw", "walk", "pulseunits", "scankernel", "livetemps"})
    EXPECT_EQ(seen.count(known), 1u) << "the definitions were not read: " << known;
  for (const auto& [name, why] : kNotReset)
    EXPECT_EQ(seen.count(name), 1u) << "kNotReset names " << name << ", which the sources no longer define";
}
