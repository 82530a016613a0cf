// The utilities of utilities.cpp: file name extensions, the error exit and
// the text helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"

using namespace kit;

TEST(ChangeFileExtension, ReplacesWhatFollowsTheLastDotOfTheFileName) {
  struct Case {
    std::string name;
    const char* ext;
    std::string expected;
  } cases[] = {
      {"TAPE.VOC", "TAP", "TAPE.TAP"},
      {"tape.voc", "TAP", "tape.TAP"},              // the case of the old one is not kept
      {"ARCHIVE.OLD.VOC", "TAP", "ARCHIVE.OLD.TAP"},  // only the last "." counts
      {"NAME.", "TAP", "NAME.TAP"},
      {"TAPE", "TAP", "TAPE.TAP"},                  // no "." at all: one is appended
      {"OLD.DIR\\TAPE", "TAP", "OLD.DIR\\TAPE.TAP"},  // a "." in a folder is not an extension
      {"old.dir/tape", "TAP", "old.dir/tape.TAP"},
      {"./tape", "TAP", "./tape.TAP"},
      {"../x.y/TAPE.VOC", "TMP", "../x.y/TAPE.TMP"},
      {"TAPES\\OUT.TAP", "TMP", "TAPES\\OUT.TMP"},
      {"OUT.TAP", "TMP", "OUT.TMP"},
      {"OUT.TMP", "TMP", "OUT.TMP"},
      {".hidden", "TAP", ".TAP"},                   // the last component's "." is taken as it is
      {"", "TAP", ".TAP"},
      {"dir/", "TAP", "dir/.TAP"},
      {"A.B", "", "A."},
      {std::string(300, 'x') + ".V", "TAP", std::string(300, 'x') + ".TAP"},  // past the old 255 bytes
  };
  for (const Case& c : cases) {
    std::string s = c.name;
    ChangeFileExtension(s, c.ext);
    EXPECT_EQ(s, c.expected) << "name " << c.name << " ext " << c.ext;
  }
}

TEST(CopyString, CopiesExactlyLenCharactersAndTerminates) {
  char dest[8];
  memset(dest, '#', sizeof dest);
  CopyString(dest, "ab\0cdef", 5);  // does not stop at a NUL inside the source
  EXPECT_EQ(0, memcmp(dest, "ab\0cd\0##", 8));
  for (int len : {0, -3}) {
    memset(dest, '#', sizeof dest);
    CopyString(dest, "abc", len);
    EXPECT_EQ(dest[0], '\0') << len;
    EXPECT_EQ(dest[1], '#') << len;
  }
}

TEST(getnumber, ReadsALeadingDecimalNumber) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"42", 42},       {"  -17xyz", -17}, {"+8", 8},           {"abc", 0},
      {"", 0},          {"0x10", 0},       {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(getnumber(c.text), c.expected) << c.text;
}

// Error and invalidoption end the process: run them in a child and read
// what it printed on standard output.
static std::string PrintedBy(void (*fn)(), const char* file) {
  EXPECT_EXIT(
      {
        if (freopen(file, "w", stdout) == nullptr) _exit(99);
        fn();
      },
      testing::ExitedWithCode(1), "");
  return ReadFile(file);
}

TEST(ErrorDeathTest, PrintsTheMessageAsPlainTextAndExitsWithOne) {
  TempDir dir;
  std::string file = (dir / "out").string();
  EXPECT_EQ(PrintedBy([] { Error("50% of %s done"); }, file.c_str()),
            "\n-- Error: 50% of %s done\n");
  EXPECT_EQ(PrintedBy([] { invalidoption("-%n"); }, file.c_str()),
            "\n-- Error: Invalid Option -%n !\n");
}
