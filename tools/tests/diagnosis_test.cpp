// The causes the decoder names for a tape that does not decode, and the
// fixes it gives. First on whole runs: recordings made by the synthesizer
// (fixed seeds) at four program sizes, converted and decoded, where a
// cause must not depend on how much of the tape the blocks fill. Then the
// diagnosis itself on figures made by hand, for the decisions a whole run
// reaches only by chance: the sample step at the edge of too slow, the
// way a threshold should move, and losses that neither copy makes good.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "tapdecode.h"
#include "tapetest.h"

using namespace tapetest;
namespace td = tapdecode;

namespace {

// The first line of `out` that starts with `prefix`, or "".
std::string Line(const std::string& out, const std::string& prefix) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

// "M:SS.mmm" as seconds, or -1.
double ParseClock(const char* s) {
  unsigned m = 0, sec = 0, ms = 0;
  if (sscanf(s, "%u:%2u.%3u", &m, &sec, &ms) != 3) return -1;
  return m * 60.0 + sec + ms / 1000.0;
}

struct Row {
  const char* options;  // the synthesizer's
  const char* first;    // the cause named first
  const char* second;   // the cause named second, "" for none
  double error_from, error_to;  // where the first error lies, in seconds; -1 for none
  const char* says = "";        // a part of the first cause's text, "" for none
};

// Heavy hiss breaks the tape where it falls: before any block, or nowhere
// that the decoder takes for a block.
constexpr double kAnywhere = -2;

// The header pilot ends about 10.5 s into the tape at any size; a tape that
// runs fast or slow moves it. Noise at 18 steps against a level of 100 is
// hiss at 12 dB below the signal.
const Row kRows[] = {
    {"--invert", "polarity or pairing", "", 10.3, 10.6},
    {"--dc -3", "polarity or pairing", "", 10.3, 10.6},
    {"--invert --rate 16000", "polarity or pairing", "", 10.3, 10.7},
    {"--speed 1.15", "speed", "", 8.9, 9.2},
    {"--speed 0.87", "speed", "", 12.0, 12.3},
    {"--noise 12 --seed 3", "noise", "", 10.5, 12.5},
    {"--noise 18 --seed 3", "noise", "", kAnywhere, kAnywhere},
    {"--invert --noise 12 --seed 3", "polarity or pairing", "noise", 10.5, 17.5},
    // 12000 Hz: a sample of 10.3 units, the first step that is too coarse.
    {"--invert --rate 12000", "a recording too slow to tell the waves apart", "", 10.2, 10.5},
    {"--rate 8000", "a recording too slow to tell the waves apart", "", -1, -1},
    // 25 ms of silence over the same bytes of the two header copies, which
    // lie where they do at every size.
    {"--dropout 11.45:25 --dropout 13.424:25", "dropouts", "", 11.0, 11.2,
     "both copies of program 1's header lost bytes 57-58 (copy 1 at 0:11.09"},
};

}  // namespace

TEST(Diagnosis, NamesTheSameCauseAtEveryProgramSize) {
  for (size_t size : {64u, 1024u, 4096u, 8192u}) {
    const Bytes prg = RandomPrg(size, 41);
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + row.options);
      TempDir dir;
      WriteFile(dir / "in.prg", prg);
      Result s = Sh(dir.path(), Q(kSynth) + " in.prg --voc tape.voc " + row.options);
      ASSERT_EQ(s.status, 0) << s.out;
      Trip t = ConvertAndDecode(dir.path(), "tape.voc");
      ASSERT_EQ(t.convert.status, 0) << t.convert.out;
      const std::string& out = t.decode.out;
      EXPECT_EQ(t.decode.status, 2) << out;
      EXPECT_EQ(Line(out, "Diagnosis: ").rfind(std::string("Diagnosis: ") + row.first + ". ", 0), 0u)
          << out;
      EXPECT_NE(Line(out, "Diagnosis: ").find(row.says), std::string::npos) << out;
      const std::string second = Line(out, "Also possible: ");
      if (*row.second) {
        EXPECT_EQ(second.rfind(std::string("Also possible: ") + row.second + ". ", 0), 0u) << out;
      } else {
        EXPECT_EQ(second, "") << out;
      }
      const std::string error = Line(out, "First error: wave ");
      if (row.error_from == kAnywhere) continue;
      if (row.error_from < 0) {
        EXPECT_EQ(error, "") << out;
        continue;
      }
      const size_t at = error.find(" at ");
      ASSERT_NE(at, std::string::npos) << out;
      const double time = ParseClock(error.c_str() + at + 4);
      EXPECT_GE(time, row.error_from) << error;
      EXPECT_LE(time, row.error_to) << error;
    }
  }
}

namespace {

// A pilot, then blocks of short and medium waves at `scale` of their
// length, `halves_paired` of the block waves on the borders instead.
std::vector<uint8_t> Waves(double scale, double halves_paired, size_t blocks = 20000) {
  std::vector<uint8_t> w(6000, (uint8_t)std::lround(48 * scale));
  for (size_t i = 0; i < blocks; ++i) {
    const bool paired = (double)(i % 100) < halves_paired * 100;
    const int nominal = paired ? (i % 2 ? 57 : 76) : (i % 10 == 9 ? 86 : i % 2 ? 66 : 48);
    w.push_back((uint8_t)std::lround(nominal * scale));
  }
  return w;
}

std::string Causes(const std::vector<std::string>& causes) {
  std::string s;
  for (const std::string& c : causes) s += c + "\n";
  return s;
}

}  // namespace

// The pilot keeps its length when halves pair across neighbours: the
// borders and the scale come from it, however much of the tape the
// blocks fill, so that a pairing never passes for a speed nor a speed for
// a pairing.
TEST(Diagnosis, PairingAndSpeedFromThePilot) {
  struct Case {
    double scale, paired;
    size_t blocks;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {1.0, 0.6, 2000, "polarity or pairing", ""},
      {1.0, 0.6, 200000, "polarity or pairing", ""},  // the blocks outweigh the pilot
      {0.86, 0.0, 200000, "speed", ""},
      {1.15, 0.0, 2000, "speed", ""},
      {0.86, 0.6, 200000, "polarity or pairing", "speed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scale) + " scale, " + std::to_string(c.paired) + " paired, " +
                 std::to_string(c.blocks) + " block waves");
    const td::Figures f = td::Measure(Waves(c.scale, c.paired, c.blocks));
    EXPECT_NEAR(f.pilot, std::lround(48 * c.scale), 0.1);
    const auto causes = td::Diagnose(f, td::Reading{});
    ASSERT_FALSE(causes.empty());
    EXPECT_EQ(causes[0].rfind(std::string("Diagnosis: ") + c.first + ". ", 0), 0u) << Causes(causes);
    if (*c.second) {
      ASSERT_EQ(causes.size(), 2u) << Causes(causes);
      EXPECT_EQ(causes[1].rfind(std::string("Also possible: ") + c.second + ". ", 0), 0u)
          << Causes(causes);
    } else {
      EXPECT_EQ(causes.size(), 1u) << Causes(causes);
    }
  }
}

// A sample of 10 units or more (12000 Hz and below) is too coarse to tell
// a speed from the peaks: the lengths fall where whole samples put them.
TEST(Diagnosis, ASampleStepOfTenUnitsIsTooSlow) {
  struct Case {
    int step;
    const char* first;
  };
  for (const Case& c : {Case{9, "speed"}, Case{10, "a recording too slow to tell the waves apart"},
                        Case{11, "a recording too slow to tell the waves apart"}}) {
    SCOPED_TRACE(c.step);
    td::Figures f = td::Measure(Waves(1.0, 0.0));
    f.step = c.step;
    f.scale = 1.3;  // peaks well off, which at a fine step is a speed
    const auto causes = td::Diagnose(f, td::Reading{});
    ASSERT_FALSE(causes.empty());
    EXPECT_EQ(causes[0].rfind(std::string("Diagnosis: ") + c.first + ". ", 0), 0u) << Causes(causes);
    EXPECT_EQ(Causes(causes).find("Diagnosis: speed") == std::string::npos, c.step >= 10)
        << Causes(causes);
  }
}

// Which way the threshold should move: up where noise splits waves into
// pieces below the short window; down where the threshold already holds
// the noise out and waves merge or break at random, as heavy hiss through
// a threshold set from the noise does.
TEST(Diagnosis, NoiseAdviceMovesTheThresholdTheWayThatHelps) {
  struct Case {
    const char* what;
    long splinters, overlong;
    size_t scattered;  // places, far apart, where the format breaks
    td::Threshold way;
    const char* fix;
  };
  const Case cases[] = {
      {"waves split by noise at the mid-line", 3000, 0, 0, td::Threshold::kHigher,
       "with a higher threshold: tapeprep --threshold N IN.wav, N above"},
      {"waves merged where the signal falls short", 0, 600, 0, td::Threshold::kLower,
       "with a lower threshold: tapeprep --threshold N IN.wav, N below"},
      {"hiss through a threshold: narrow peaks, bytes broken all over", 0, 50, 30,
       td::Threshold::kLower, "with a lower threshold: tapeprep --threshold N IN.wav, N below"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> waves = Waves(1.0, 0.0);
    waves.insert(waves.end(), (size_t)c.splinters, 6);
    waves.insert(waves.end(), (size_t)c.overlong, 160);
    const td::Figures f = td::Measure(waves);
    EXPECT_EQ(f.splinters, c.splinters);
    EXPECT_EQ(f.overlong, c.overlong);
    td::Reading r;
    for (size_t k = 0; k < c.scattered; ++k) r.errors.push_back(6000 + k * 800);
    EXPECT_EQ(td::ThresholdWay(f).way, c.way);
    const auto causes = td::Diagnose(f, r);
    ASSERT_FALSE(causes.empty());
    EXPECT_EQ(causes[0].rfind("Diagnosis: noise. ", 0), 0u) << Causes(causes);
    EXPECT_NE(causes[0].find(c.fix), std::string::npos) << causes[0];
    EXPECT_EQ(causes[0].find(c.way == td::Threshold::kLower ? "above" : "below"), std::string::npos)
        << causes[0];
  }
  // A few breaks close together are local damage, not noise.
  td::Reading few;
  for (size_t k = 0; k < 30; ++k) few.errors.push_back(9000 + k * 20);
  EXPECT_TRUE(td::Diagnose(td::Measure(Waves(1.0, 0.0)), few).empty());
}

// Losses that the other copy does not make good: where, in which copy and
// record, how many bytes, and at what time; losses the other copy made
// good are not causes.
TEST(Diagnosis, DropoutsSayWhereAndInWhichCopy) {
  const std::vector<uint8_t> waves = Waves(1.0, 0.0);
  const td::Figures f = td::Measure(waves);
  const td::TimeLine time(waves);
  td::Reading r;
  r.time = &time;
  r.dropouts = {
      {.copy = 1, .header = false, .program = 1, .wave = 12000, .first_byte = 1221, .count = 4,
       .recovered = true},
      {.copy = 2, .header = false, .program = 2, .wave = 20000, .first_byte = 30, .count = 3},
      {.copy = 1, .header = true, .program = 2, .wave = 15000, .first_byte = 7, .count = 1},
  };
  const auto causes = td::Diagnose(f, r);
  ASSERT_EQ(causes.size(), 1u) << Causes(causes);
  const std::string& d = causes[0];
  EXPECT_EQ(d.rfind("Diagnosis: dropouts. 2 loss(es)", 0), 0u) << d;
  EXPECT_NE(d.find("copy 2 of program 2's data lost bytes 30-32 at " + td::Clock(time.At(20000))),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("copy 1 of program 2's header lost byte 7 at " + td::Clock(time.At(15000))),
            std::string::npos)
      << d;
  EXPECT_EQ(d.find("1221"), std::string::npos) << "recovered: " << d;

  r.dropouts.resize(1);  // the recovered one alone
  EXPECT_TRUE(td::Diagnose(f, r).empty());
}

// Every fix that names sox writes 40000 Hz, which a VOC's time constant
// states exactly (256 - 10^6 / 40000 = 231): a 44100 Hz VOC rewritten by
// sox as it is would state 43478 Hz and shorten every wave by 1.4 %.
TEST(Diagnosis, NoFixLosesTheRate) {
  td::Figures silent;
  const std::vector<std::vector<std::string>> all = {
      td::Diagnose(td::Measure(Waves(1.0, 0.6)), {}), td::Diagnose(td::Measure(Waves(0.86, 0.0)), {}),
      td::Diagnose(silent, {})};
  size_t sox = 0;
  for (const auto& causes : all)
    for (const std::string& c : causes) {
      EXPECT_NE(c.find("tapeprep "), std::string::npos) << "the tapeprep fix first: " << c;
      for (size_t at = c.find("sox "); at != std::string::npos; at = c.find("sox ", at + 1)) {
        ++sox;
        const size_t end = c.find_first_of(");", at);
        const std::string command = c.substr(at, end - at);
        EXPECT_NE(command.find(" -r 40000 "), std::string::npos) << command;
        EXPECT_LT(c.find("tapeprep "), at) << c;
      }
    }
  EXPECT_GE(sox, 4u);
}

namespace {

// The commands a diagnosis gives that start with `tool`, in order: a
// tapeprep command up to the recording it names (IN.wav), a sox line up to
// the bracket or semicolon that closes it.
std::vector<std::string> Commands(const std::string& diagnosis, const std::string& tool) {
  std::vector<std::string> out;
  for (size_t at = diagnosis.find(tool + " "); at != std::string::npos;
       at = diagnosis.find(tool + " ", at + 1)) {
    const size_t wav = diagnosis.find(" IN.wav", at);
    const size_t end = tool == "tapeprep" && wav != std::string::npos ? wav + 7
                                                                      : diagnosis.find_first_of(");", at);
    out.push_back(diagnosis.substr(at, end - at));
  }
  return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// The fix a diagnosis gives, followed as written, mends the recording:
// the tapeprep command on the WAV first; for a VOC made without tapeprep,
// the sox lines in their order, until one decodes.
TEST(Diagnosis, TheFixGivenMendsTheRecording) {
  if (!Have("sox")) GTEST_SKIP() << "sox not installed (Debian package sox)";
  struct Case {
    const char* damage;   // the synthesizer's options
    const char* prepped;  // the tapeprep run that keeps the damage
    const char* cause;
  };
  const Case cases[] = {
      {"--invert", "--no-invert", "polarity or pairing"},
      {"--speed 1.2", "--speed 1", "speed"},
      {"--speed 0.82", "--speed 1", "speed"},
  };
  const Bytes prg = RandomPrg(2048, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    TempDir dir;
    WriteFile(dir / "in.prg", prg);
    ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " in.prg --voc tape.voc --wav tape.wav " + c.damage).status, 0);
    auto decodes = [&](const std::string& voc) {
      Trip t = ConvertAndDecode(dir.path(), voc);
      return t.convert.status == 0 && t.decode.status == 0 && ReadFile(dir / "out.prg") == prg;
    };
#ifdef TAPEPREP
    {
      const std::string prep = Q(TAPEPREP);
      ASSERT_EQ(Sh(dir.path(), prep + " " + c.prepped + " tape.wav kept.voc").status, 0);
      Trip t = ConvertAndDecode(dir.path(), "kept.voc");
      ASSERT_EQ(t.decode.status, 2) << t.decode.out;
      const std::string d = Line(t.decode.out, "Diagnosis: ");
      ASSERT_EQ(d.rfind(std::string("Diagnosis: ") + c.cause + ". ", 0), 0u) << d;
      const auto commands = Commands(d, "tapeprep");
      ASSERT_FALSE(commands.empty()) << d;
      const std::string fix = Replace(Replace(commands[0], "tapeprep", prep), "IN.wav", "tape.wav mended.voc");
      const Result m = Sh(dir.path(), fix);
      ASSERT_EQ(m.status, 0) << fix << "\n" << m.out;
      EXPECT_TRUE(decodes("mended.voc")) << commands[0];
    }
#endif
    Trip t = ConvertAndDecode(dir.path(), "tape.voc");
    ASSERT_EQ(t.decode.status, 2) << t.decode.out;
    const std::string d = Line(t.decode.out, "Diagnosis: ");
    ASSERT_EQ(d.rfind(std::string("Diagnosis: ") + c.cause + ". ", 0), 0u) << d;
    const auto lines = Commands(d, "sox");
    ASSERT_FALSE(lines.empty()) << d;
    bool mended = false;
    for (const std::string& line : lines) {
      ASSERT_EQ(Sh(dir.path(), Replace(Replace(line, "IN.voc", "tape.voc"), "OUT.voc", "fixed.voc")).status, 0)
          << line;
      if ((mended = decodes("fixed.voc"))) break;
    }
    EXPECT_TRUE(mended) << d;
  }
}

// A tape that decodes gets a note on its speed only from 5 % off: decks are
// seldom closer than a few per cent, and a note on every tape would say
// nothing.
TEST(Diagnosis, TheSpeedNoteOnlyFromFivePercentOff) {
  struct Case {
    double scale;  // the peaks' lengths over their nominal ones
    bool noted;
  };
  const Case cases[] = {{1.0, false},   {1.03, false}, {0.97, false}, {1.049, false},
                        {0.951, false}, {1.06, true},  {0.93, true}};
  const int nominal[3] = {kernaltape::kShort, kernaltape::kMedium, kernaltape::kLong};
  for (const Case& c : cases) {
    td::Figures f;
    for (int k = 0; k < 3; ++k) {
      f.in_class[k] = 100;
      f.mean[k] = nominal[k] * c.scale;
    }
    const std::string note = td::SpeedNote(f);
    EXPECT_EQ(!note.empty(), c.noted) << c.scale << ": " << note;
  }
}
