// A child's run as the benches time it: through the test kit's runner
// (tests/support/run.h), its standard output on /dev/null, from before the
// fork to after wait4, with its peak resident memory as wait4 reports it.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace bench {

struct Timing {
  double seconds = 0;
  kit::RunResult run;  // its status, error stream and maxrss_kib
};

// Runs `program` (a path: the runner does not search PATH) with `args` in
// `cwd`, for at most `timeout_s` seconds.
inline Timing TimedRun(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, int timeout_s = 600) {
  static const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  kit::RunOptions opt;
  opt.stdout_fd = null;
  opt.timeout_s = timeout_s;
  Timing t;
  const auto t0 = std::chrono::steady_clock::now();
  t.run = kit::Run(program, cwd, args, opt);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return t;
}

}  // namespace bench
