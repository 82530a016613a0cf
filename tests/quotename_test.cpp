// File names as the programs print them: printable names as they are, any
// other in shell quoting that no terminal takes as a control.
#include <gtest/gtest.h>

#include <string>

#include "quotename.h"

// Each row pairs a raw name with its exact expected output. One unfit byte puts the whole name in
// quotes: printable stretches go in '...', and each unfit byte becomes its own $'\ooo' piece, so
// "a\x7F" gives 'a'$'\177'.
TEST(QuoteName, ShowsEveryNameFitToPrint) {
  struct Case {
    const char* what;
    // Built from a C literal, so a name stops at its first NUL; a hex escape also swallows any hex
    // digits that follow it.
    std::string name;
    // Backslashes are doubled for C++: byte 0xE9 is octal 351, written here as \\351.
    std::string shown;
  } cases[] = {
      {"printable ASCII", "tapes/OUT.TAP", "tapes/OUT.TAP"},
      {"a quote among printable characters stays", "it's.tap", "it's.tap"},
      {"valid UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5.tap",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5.tap"},
      {"a character of several bytes that ends the name", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"an escape sequence", "tape\x1B[2J.tap", "'tape'$'\\033''[2J.tap'"},
      {"a line end", "two\nlines", "'two'$'\\012''lines'"},
      {"a carriage return at the start", "\rOUT", "$'\\015''OUT'"},
      {"DEL", "a\x7F", "'a'$'\\177'"},
      {"a quote in a quoted name", "it's\x07", "'it'\\''s'$'\\007'"},
      {"a byte that is not UTF-8", "caf\xE9.tap", "'caf'$'\\351''.tap'"},
      {"a C1 control, valid UTF-8", "x\xC2\x9By", "'x'$'\\302'$'\\233''y'"},
      {"an overlong encoding", "\xC0\xAF", "$'\\300'$'\\257'"},
      {"a surrogate", "\xED\xA0\x80", "$'\\355'$'\\240'$'\\200'"},
      {"a sequence cut short at the end", "ab\xE2\x82", "'ab'$'\\342'$'\\202'"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "$'\\364'$'\\220'$'\\200'$'\\200'"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide later ones.
  for (const Case& c : cases) EXPECT_EQ(QuoteName(c.name), c.shown) << c.what;
}
