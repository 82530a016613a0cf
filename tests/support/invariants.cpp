/*
 * Checks a folder after a run and collects the problems as text instead of stopping at the first.
 * The input is compared before the walk; then each entry is tested by name and, if it is a regular
 * file and no link, by its TAP contents.
 */
#include "invariants.h"

#include "files.h"
#include "tap.h"

namespace fs = std::filesystem;

namespace kit {

std::vector<std::string> InvariantProblems(const fs::path& dir, const fs::path& input,
                                           const Bytes& input_bytes,
                                           const std::vector<fs::path>& user_files) {
  std::vector<std::string> problems;
  if (ReadFile(input) != input_bytes) problems.push_back("input changed: " + input.string());
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::path& p = e.path();
    bool is_user = false;
    for (const auto& u : user_files) {
      std::error_code ec;
      // Compares the files themselves, not the spelling of their paths; a user file that is gone
      // gives false through ec.
      is_user = is_user || fs::equivalent(p, u, ec);
    }
    const std::string name = p.filename().string();
    if (!is_user && name.size() >= 4 && name.compare(name.size() - 4, 4, ".TMP") == 0)
      problems.push_back("temporary file left: " + p.string());
    if (!e.is_regular_file() || fs::is_symlink(e.symlink_status())) continue;
    const Bytes b = ReadFile(p);
    // A file shorter than 12 bytes compares unequal and is passed over.
    if (b.compare(0, 12, "C64-TAPE-RAW") != 0) continue;
    if (std::string why = TapProblem(b); !why.empty()) problems.push_back(p.string() + ": " + why);
  }
  return problems;
}

}  // namespace kit
