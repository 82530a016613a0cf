// Damaged recordings, made by the synthesizer (fixed seeds) and converted,
// and what the decoder makes of each: the exit status, the cause it names
// first and second, the speed factor it gives, and where it places the
// first error, by wave and by time.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "tapetest.h"

using namespace tapetest;

namespace {

// Where a wave begins: the units before it, a pause counted as 256, at
// 985248 / 8 units a second.
double Seconds(const Bytes& tap, size_t wave) {
  double units = 0;
  for (size_t i = 20; i < 20 + wave && i < tap.size(); ++i) {
    const unsigned char v = (unsigned char)tap[i];
    units += v ? v : 256;
  }
  return units * 8 / 985248.0;
}

// "M:SS.mmm" as seconds, or -1.
double ParseClock(const std::string& s) {
  unsigned m = 0, sec = 0, ms = 0;
  if (sscanf(s.c_str(), "%u:%2u.%3u", &m, &sec, &ms) != 3) return -1;
  return m * 60.0 + sec + ms / 1000.0;
}

// The first line of `out` that starts with `prefix`, or "".
std::string Line(const std::string& out, const std::string& prefix) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

struct Case {
  const char* what;
  const char* options;  // the synthesizer's; or "pilot" / "silence" for the fixtures below
  int status;
  const char* first;    // the cause named first ("" for none)
  const char* second;   // the cause named second ("" for none)
  double factor;        // the speed factor given, or 0 for none
  double error_from, error_to;  // where the first error lies, in seconds; -1 none
};

// The header pilot ends about 10.5 s into the tape (27136 short waves),
// shorter or longer when the tape runs fast or slow: a tape that breaks
// there has its first error there. The VOC's time constant states 43478 Hz
// for 44100, which makes every wave about 1.4 % shorter.
const Case kCases[] = {
    {"a clean recording", "", 0, "", "", 0, -1, -1},
    {"7 % fast: decodes, with a note", "--speed 1.07", 0, "", "", 0.93, -1, -1},
    {"15 % fast", "--speed 1.15", 2, "speed", "", 0.86, 9.0, 9.3},
    {"13 % slow", "--speed 0.87", 2, "speed", "", 1.14, 11.9, 12.3},
    {"inverted", "--invert", 2, "polarity or pairing", "", 0, 10.3, 10.6},
    {"a DC offset that puts silence below the mid-line", "--dc -3", 2, "polarity or pairing", "",
     0, 10.3, 10.6},
    {"noise", "--noise 12 --seed 3", 2, "noise", "", 0, 10.5, 12.5},
    {"quiet and noisy", "--level 6 --noise 3 --seed 1", 2, "noise", "", 0, -1, -1},
    {"inverted, at 16000 Hz: the added halves fall on whole samples, off the borders",
     "--invert --rate 16000", 2, "polarity or pairing", "", 0, 10.2, 10.6},
    {"inverted and noisy", "--invert --noise 12 --seed 3", 2, "polarity or pairing", "noise", 0,
     10.5, 17.5},
    {"recorded at 8000 Hz", "--rate 8000", 2,
     "a recording too slow to tell the waves apart", "", 0, -1, -1},
    {"recorded at 11025 Hz", "--rate 11025", 2,
     "a recording too slow to tell the waves apart", "", 0, 10.3, 10.6},
    {"the same bytes of the data lost in both copies", "--dropout 17.9:25 --dropout 19.95:25", 2,
     "dropouts", "", 0, 17.4, 17.6},
    {"a pilot tone only (the bundled pilot.voc)", "pilot", 2, "a pilot tone only, no data", "", 0,
     -1, -1},
    {"two channels in antiphase, mixed down: silence", "silence", 2, "silence or no waves", "", 0,
     -1, -1},
};

}  // namespace

TEST(Diagnosis, NamesTheCauseOfEachDamageAndWhereItStarts) {
  const Bytes prg = RandomPrg(200, 23);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + " (" + c.options + ")");
    TempDir dir;
    const std::string opt = c.options;
    if (opt == "pilot") {
      fs::copy_file(kExamples / "pilot.voc", dir / "tape.voc");
    } else if (opt == "silence") {
      WriteFile(dir / "tape.voc", VocRecording(Bytes(44100 * 2, '\x80'), 44100, 1));
    } else {
      WriteFile(dir / "in.prg", prg);
      Result s = Sh(dir.path(), Q(kSynth) + " in.prg --voc tape.voc " + opt);
      ASSERT_EQ(s.status, 0) << s.out;
    }
    Result v = Sh(dir.path(), Q(kVordaxil) + " tape.voc out.tap");
    ASSERT_EQ(v.status, 0) << v.out;
    Result r = Sh(dir.path(), Q(kDecode) + " out.tap out.prg");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(fs::exists(dir / "out.prg"), c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
    }

    // The causes, in their order.
    const std::string first = Line(r.out, "Diagnosis: "), second = Line(r.out, "Also possible: ");
    if (*c.first) {
      EXPECT_EQ(first.rfind(std::string("Diagnosis: ") + c.first + ". ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(first, "") << r.out;
    }
    if (*c.second) {
      EXPECT_EQ(second.rfind(std::string("Also possible: ") + c.second + ". ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(second, "") << r.out;
    }

    // The speed factor, in the diagnosis or in the note of a tape that decodes.
    const std::string note = Line(r.out, "Note: the peaks sit at ");
    const std::string with_factor = c.status == 0 ? note : first;
    if (c.factor > 0) {
      const size_t at = with_factor.find("sit at ");
      ASSERT_NE(at, std::string::npos) << r.out;
      const double f = atof(with_factor.c_str() + at + 7);
      EXPECT_NEAR(f, c.factor, 0.02) << with_factor;
      EXPECT_NE(with_factor.find(c.factor < 1 ? "% fast" : "% slow"), std::string::npos)
          << with_factor;
      if (c.status != 0) {
        // tapeprep is told the tape ran 1/f as fast; sox writes 40000 Hz,
        // which a VOC's time constant holds exactly.
        const size_t prep = with_factor.find("(or tapeprep --speed ");
        ASSERT_NE(prep, std::string::npos) << with_factor;
        EXPECT_NEAR(atof(with_factor.c_str() + prep + 21) * f, 1, 0.002) << with_factor;
        char fix[64];
        snprintf(fix, sizeof fix, "sox -D IN.voc -r 40000 OUT.voc speed %.3f", f);
        EXPECT_NE(with_factor.find(fix), std::string::npos) << with_factor;
      }
    } else {
      EXPECT_EQ(note, "") << r.out;
    }

    // The first error: its wave, and the time of that wave in the TAP.
    const std::string line = Line(r.out, "First error: wave ");
    if (c.error_from < 0) {
      EXPECT_EQ(line, "") << r.out;
      continue;
    }
    ASSERT_NE(line, "") << r.out;
    size_t wave = 0;
    char clock[32] = "";
    ASSERT_EQ(sscanf(line.c_str(), "First error: wave %zu at %31[0-9:.]", &wave, clock), 2) << line;
    const double t = ParseClock(clock);
    EXPECT_NEAR(t, Seconds(ReadFile(dir / "out.tap"), wave), 0.0006) << line;
    EXPECT_GE(t, c.error_from) << line;
    EXPECT_LE(t, c.error_to) << line;
  }
}

// A block's report names the wave it starts at and that wave's time, the
// lead-in's pause counted as 256 units.
TEST(Diagnosis, EveryWaveNamedComesWithItsTime) {
  TempDir dir;
  WriteFile(dir / "in.prg", RandomPrg(200, 23));
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " in.prg --voc tape.voc --lead-in 1").status, 0);
  ASSERT_EQ(Sh(dir.path(), Q(kVordaxil) + " tape.voc out.tap").status, 0);
  Result r = Sh(dir.path(), Q(kDecode) + " -v out.tap out.prg");
  const Bytes tap = ReadFile(dir / "out.tap");
  size_t named = 0;
  for (size_t at = r.out.find("wave "); at != std::string::npos; at = r.out.find("wave ", at + 1)) {
    size_t wave = 0;
    char clock[32] = "";
    if (sscanf(r.out.c_str() + at, "wave %zu at %31[0-9:.]", &wave, clock) != 2) {
      // "wave lengths" and the like name no wave; a number must have its time.
      unsigned long n;
      EXPECT_NE(sscanf(r.out.c_str() + at, "wave %lu", &n), 1) << r.out.substr(at, 60);
      continue;
    }
    ++named;
    EXPECT_NEAR(ParseClock(clock), Seconds(tap, wave), 0.0006) << r.out.substr(at, 60);
  }
  EXPECT_GE(named, 4u) << "the four copies" << r.out;
}
