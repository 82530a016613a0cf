// What every run of the converter keeps, whatever else it does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "le.h"

namespace kit {

// After any run: the input is byte-identical, no file whose name ends in
// ".TMP" is left anywhere under `dir` (but those in `user_files`, which the
// test made itself), and every regular file that starts with the TAP
// signature is a whole TAP (see TapProblem). One line per thing wrong.
std::vector<std::string> InvariantProblems(const std::filesystem::path& dir,
                                           const std::filesystem::path& input,
                                           const Bytes& input_bytes,
                                           const std::vector<std::filesystem::path>& user_files = {});

}  // namespace kit
