// Every program under an address-space limit just above what it needs to
// start: where memory runs out, it says so in one line and ends with status
// 1, however early that is; it never aborts. Runs whose limit leaves no room
// even to load the program's libraries end in the loader's own line
// (status 127) before any of its code runs, and are let be.
#include <sys/resource.h>

#include <algorithm>

#include "tapetest.h"

using namespace tapetest;

#if defined(__SANITIZE_ADDRESS__)
TEST(LowMemory, NoProgramAbortsUnderALimitNearWhatItNeedsToStart) {
  GTEST_SKIP() << "the address sanitizer maps terabytes of shadow memory: no limit near the "
                  "program's own needs lets it start";
}
#else
namespace {

struct Program {
  const char* name;
  std::string exe;
  std::vector<std::string> args;  // names longer than the 15 bytes a string holds itself
  std::string nomemory;           // the line a failed allocation gives
};

std::vector<Program> Programs() {
  std::vector<Program> p = {
      {"vordaxil", kVordaxil, {"recording_with_a_long_name.voc"},
       "\n-- Error: Not enough memory to load input file!\n"},
      {"tapdecode", kDecode, {"tape_with_a_long_name.tap", "program_with_a_long_name.prg"},
       "tapdecode: not enough memory\n"},
      {"tapesynth", kSynth, {"program_with_a_long_name.prg", "--tap", "tape_with_a_long_name.tap"},
       "tapesynth: not enough memory\n"},
  };
#ifdef TAPEPREP
  p.push_back({"tapeprep", TAPEPREP,
               {"recording_with_a_long_name.wav", "tape_with_a_long_name.voc"},
               "tapeprep: not enough memory\n"});
#endif
  return p;
}

RunResult RunLimited(const Program& p, const fs::path& dir, rlim_t bytes) {
  return kit::Run(p.exe, dir, p.args,
                  {.timeout_s = 10, .err_to_out = true, .limits = {{RLIMIT_AS, bytes}}});
}

}  // namespace

TEST(LowMemory, NoProgramAbortsUnderALimitNearWhatItNeedsToStart) {
  constexpr rlim_t kStep = 4 << 10;
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    const RunResult unlimited = kit::Run(p.exe, dir.path(), p.args, {.err_to_out = true});
    ASSERT_EQ(unlimited.status, 1) << unlimited.out;  // the input is missing
    // The lowest limit under which the run goes as it does without one: the
    // band where allocations begin to fail lies just below it.
    rlim_t lo = 1 << 20, hi = 256 << 20;
    ASSERT_EQ(RunLimited(p, dir.path(), hi).out, unlimited.out);
    while (hi - lo > kStep) {
      const rlim_t mid = (lo + hi) / 2 / kStep * kStep;
      (RunLimited(p, dir.path(), mid).out == unlimited.out ? hi : lo) = mid;
    }
    int said = 0;  // runs that ended in the memory line
    for (rlim_t limit = hi - std::min<rlim_t>(hi - (1 << 20), 256 << 10); limit <= hi + 64 * 1024;
         limit += kStep) {
      SCOPED_TRACE(std::to_string(limit / 1024) + " KiB");
      const RunResult r = RunLimited(p, dir.path(), limit);
      EXPECT_EQ(r.signal, 0) << r.out;
      EXPECT_EQ(r.out.find("terminate"), std::string::npos) << r.out;
      if (r.status == 127) continue;  // the loader could not map a library
      EXPECT_EQ(r.status, 1) << r.out;
      const bool memory = r.out.size() >= p.nomemory.size() &&
                          r.out.compare(r.out.size() - p.nomemory.size(), p.nomemory.size(),
                                        p.nomemory) == 0;
      EXPECT_TRUE(memory || r.out == unlimited.out) << r.out;
      said += memory ? 1 : 0;
    }
    EXPECT_GT(said, 0) << "no limit of the sweep reached the band where allocations fail";
  }
}
#endif
