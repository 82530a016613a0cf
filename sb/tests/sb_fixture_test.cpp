// The footing of the card library's tests: ResetLibrary, which every test
// runs before and after itself, misses no module state. A variable added to
// the library and not to the reset would carry one test's card into the next.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each module variable that sb.h declares is assigned in ResetLibrary.
TEST(ResetLibrary, CoversEveryVariableTheHeaderDeclares) {
  const std::string header = ReadText(SB_HEADER);
  const std::string reset = ReadText(SB_FIXTURE_SOURCE);
  ASSERT_FALSE(header.empty()) << SB_HEADER;
  ASSERT_FALSE(reset.empty()) << SB_FIXTURE_SOURCE;
  const std::regex decl(R"(^extern\s+([^;()]*?)\b(\w+)\s*(\[[^\]]*\])?\s*;)", std::regex::multiline);
  std::set<std::string> names;
  for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it)
    names.insert((*it)[2].str());
  for (const char* known : {"SB_Base", "SB_Dma", "SB_OldIrq", "SB_DMAComplete", "SB_HighSpeed"})
    EXPECT_EQ(names.count(known), 1u) << "the declarations were not read: " << known;
  for (const std::string& name : names) {
    const std::regex assigned("(^|[^\\w.])" + name + R"(\s*=[^=])");
    EXPECT_TRUE(std::regex_search(reset, assigned)) << name << " is not reset in " << SB_FIXTURE_SOURCE;
  }
}

// The library keeps no state that sb.h does not declare: a variable at
// namespace scope in sb.cpp (an anonymous namespace's too) that the header
// leaves out could not be reset from the tests at all.
TEST(ResetLibrary, TheLibraryKeepsNoStateTheHeaderHides) {
  const std::string header = ReadText(SB_HEADER);
  const std::string source = ReadText(SB_SOURCE);
  ASSERT_FALSE(source.empty()) << SB_SOURCE;
  // A definition at namespace scope starts in the first column (sb.cpp does
  // not indent namespaces) and has no parenthesis: a function, a using or a
  // constant does not count.
  const std::regex definition(
      R"(^(?!constexpr|const\b|using\b|namespace\b|extern\b|return\b|typedef\b|struct\b|class\b|enum\b|template\b|#|//|\})(?:static\s+|volatile\s+|thread_local\s+)*[A-Za-z_][\w:<>,]*(?:\s*\*)*\s+\**(\w+)\s*(\[[^\]]*\])?\s*(=[^;(]*|\{[^;(]*\})?;)",
      std::regex::multiline);
  std::set<std::string> defined;
  for (std::sregex_iterator it(source.begin(), source.end(), definition), end; it != end; ++it)
    defined.insert((*it)[1].str());
  for (const char* known : {"SB_Base", "SB_sel", "SB_DMAComplete", "SB_HighSpeed"})
    EXPECT_EQ(defined.count(known), 1u) << "the definitions were not read: " << known;
  for (const std::string& name : defined) {
    const std::regex declared(R"(^extern\s+[^;()]*\b)" + name + R"(\s*(\[[^\]]*\])?\s*;)",
                              std::regex::multiline);
    EXPECT_TRUE(std::regex_search(header, declared))
        << name << " is module state of " << SB_SOURCE << " that sb.h does not declare";
  }
}

}  // namespace
