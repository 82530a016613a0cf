// The kit's checks as GoogleTest expectations.
#pragma once

#include <gtest/gtest.h>

#include "invariants.h"
#include "tap.h"

namespace kit {

// Reports each problem as a failure of its own without ending the test, so one run shows
// everything that InvariantProblems found.
inline void ExpectInvariants(const std::filesystem::path& dir, const std::filesystem::path& input,
                             const Bytes& input_bytes,
                             const std::vector<std::filesystem::path>& user_files = {}) {
  for (const std::string& p : InvariantProblems(dir, input, input_bytes, user_files)) ADD_FAILURE() << p;
}

}  // namespace kit
