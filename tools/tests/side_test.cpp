// A whole tape side through the decoder: several programs with pauses
// between them, copies that lost bytes to dropouts at different places or
// at the same place, and a section in a format other than the Kernal's.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "tapetest.h"

using namespace tapetest;

namespace {

constexpr double kUnitSeconds = 8 / 985248.0;
constexpr double kByteUnits = 86 + 66 + 9 * (48 + 66);  // every byte, whatever its value
constexpr double kLeadIn = 0.25;                        // the synthesizer's default

// The lines of `out` that contain `part`.
std::vector<std::string> Lines(const std::string& out, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// "M:SS.mmm" as seconds, or -1.
double ParseClock(const std::string& s) {
  unsigned m = 0, sec = 0, ms = 0;
  if (sscanf(s.c_str(), "%u:%2u.%3u", &m, &sec, &ms) != 3) return -1;
  return m * 60.0 + sec + ms / 1000.0;
}

// Seconds into the recording at which wave `index` of the ideal TAP (an
// index into the file) begins: the lead-in, then the waves before it.
double RecordingTime(const Bytes& tap, size_t index) {
  double units = 0;
  for (size_t i = kTapHeader + 1; i < index; ++i) units += (unsigned char)tap[i];
  return kLeadIn + units * kUnitSeconds;
}

}  // namespace

// The 20-minute side: five programs of 1 to 12 KiB with two minutes of
// silence between them, recorded, converted and read back with --all.
TEST(WholeSide, FiveProgramsComeBackByteForByte) {
  TempDir dir;
  const size_t sizes[] = {1024, 3 * 1024, 6 * 1024, 9 * 1024, 12 * 1024};
  const std::string names[] = {"ONE", "TWO/2", "THREE", "FOUR 4", "FIVE"};
  const std::string files[] = {"01-ONE.prg", "02-TWO_2.prg", "03-THREE.prg", "04-FOUR_4.prg",
                               "05-FIVE.prg"};
  std::string args;
  std::vector<Bytes> prgs;
  for (size_t k = 0; k < 5; ++k) {
    prgs.push_back(RandomPrg(sizes[k], 100 + (unsigned)k));
    const std::string file = std::string("p") += std::to_string(k + 1) += ".prg";
    WriteFile(dir / file, prgs.back());
    args += " " + file + " --name " + Q(names[k]);
  }
  Result s = Sh(dir.path(), Q(kSynth) + args + " --pause 120 --rate 22050 --voc side.voc");
  ASSERT_EQ(s.status, 0) << s.out;
  const size_t secs = s.out.find(" Hz (");
  ASSERT_NE(secs, std::string::npos) << s.out;
  const double length = atof(s.out.c_str() + secs + 5);
  EXPECT_GT(length, 19 * 60.0) << "a side of 20 minutes: " << s.out;
  EXPECT_LT(length, 21 * 60.0) << "a side of 20 minutes: " << s.out;
  Result v = Sh(dir.path(), Q(kVordaxil) + " side.voc side.tap");
  ASSERT_EQ(v.status, 0) << v.out;
  Result r = Sh(dir.path(), Q(kDecode) + " --all side side.tap");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n5 programs, 5 read\n"), std::string::npos) << r.out;
  for (size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(files[k]);
    EXPECT_EQ(ReadFile(dir / "side" / files[k]), prgs[k]);
    const std::string head = "Program " + std::to_string(k + 1) + ", wave ";
    const std::vector<std::string> line = Lines(r.out, head);
    ASSERT_EQ(line.size(), 1u) << r.out;
    EXPECT_NE(line[0].find("relocatable program, $0801-$" ), std::string::npos) << line[0];
    EXPECT_NE(line[0].find(", " + std::to_string(sizes[k]) + " bytes; both copies agree"),
              std::string::npos)
        << line[0];
  }
  EXPECT_FALSE(fs::exists(dir / "side.prg")) << "with --all, OUTPUT.PRG only when named";
  size_t written = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "side")) ++written;
  EXPECT_EQ(written, 5u);
}

// Dropouts silence a few bytes of one copy or another; the decoder finds
// the byte markers again, keeps every byte it reads in its place and takes
// what a copy lost from the other. Bytes lost in both copies are named with
// both places, and nothing is written.
TEST(WholeSide, DropoutsInOneCopyAreTakenFromTheOther) {
  const size_t size = 4096;
  struct Drop {
    const char* copy;  // "h1", "h2" (the header's copies), "d1", "d2"; "g2" the gap before "d2"
    size_t byte;       // the byte (of the record, from 0) the silence starts in, 2 ms into it
    double ms;
  };
  struct Case {
    const char* what;
    std::vector<Drop> drops;
    bool through_voc = false;        // recorded and converted, else the synthesizer's TAP
    int status = 0;
    std::vector<std::string> lines;  // each found once
    size_t losses = 0;               // lines "copy N lost ..."
  };
  const Case cases[] = {
      {.what = "the data's copies at different places",
       .drops = {{"d1", 1221, 30}, {"d2", 2864, 20}},
       .lines = {"copy 1 lost bytes 1221-1224", "; taken from copy 2", "copy 2 lost bytes 2864-2866",
                 "; taken from copy 1"},
       .losses = 2},
      {.what = "a header copy and both data copies",
       .drops = {{"h1", 20, 15}, {"d1", 100, 10}, {"d2", 3000, 40}},
       .lines = {"copy 1 lost bytes 20-21", "copy 1 lost bytes 100-101", "copy 2 lost bytes 3000-3004"},
       .losses = 3},
      {.what = "both header copies, at different places",
       .drops = {{"h1", 50, 20}, {"h2", 120, 20}},
       .lines = {"copy 1 lost bytes 50-52", "copy 2 lost bytes 120-122"},
       .losses = 2},
      {.what = "the last bytes of the first data copy and its end marker",
       .drops = {{"d1", 4094, 40}},
       .lines = {"copy 1 lost bytes 4094-4096"},
       .losses = 1},
      {.what = "the gap in front of the data's repeat: the repeat is found without its leader",
       .drops = {{"d1", 1221, 30}, {"g2", 0, 20}},
       .lines = {"copy 1 lost bytes 1221-1224 at ", "; taken from copy 2"},
       .losses = 1},
      // One dropout over two copies: the first copy reads on into the
      // repeat, and the two are told apart again.
      {.what = "the end of the first data copy, the gap and the repeat's countdown",
       .drops = {{"d1", 4090, 150}},
       .lines = {"copy 1 lost bytes 4090-4096 at ", "; taken from copy 2"},
       .losses = 1},
      {.what = "the end of the first data copy, the gap and the repeat's first 97 bytes",
       .drops = {{"d1", 4080, 1200}},
       .lines = {"copy 1 lost bytes 4080-4096 at ", "copy 2 lost bytes 0-96 at "},
       .losses = 2},
      {.what = "the end of the first header copy and the repeat's first 17 bytes",
       .drops = {{"h1", 180, 400}},
       .lines = {"copy 1 lost bytes 180-192 at ", "copy 2 lost bytes 0-16 at "},
       .losses = 2},
      {.what = "recorded, converted: a header copy and the data's copies",
       .drops = {{"h2", 7, 25}, {"d1", 1221, 30}, {"d2", 2864, 20}},
       .through_voc = true,
       .lines = {"copy 2 lost bytes 7-9", "copy 1 lost bytes 1221-1224", "copy 2 lost bytes 2864-2866"},
       .losses = 3},
      {.what = "recorded, converted: one dropout over the end of the first data copy and the repeat's start",
       .drops = {{"d1", 4080, 1200}},
       .through_voc = true,
       .lines = {"copy 1 lost bytes 4080-4096 at ", "copy 2 lost bytes 0-96 at "},
       .losses = 2},
      {.what = "the same bytes in both data copies",
       .drops = {{"d1", 1221, 30}, {"d2", 1221, 30}},
       .status = 2,
       .lines = {"both copies lost bytes 1221-1224 (copy 1 at ", "; not written"},
       .losses = 2},
      {.what = "bytes overlapping in part",
       .drops = {{"d1", 1221, 30}, {"d2", 1223, 30}},
       .status = 2,
       .lines = {"both copies lost bytes 1223-1224 (copy 1 at "},
       .losses = 2},
      {.what = "recorded, converted: the same bytes in both",
       .drops = {{"d1", 600, 12}, {"d2", 600, 12}},
       .through_voc = true,
       .status = 2,
       .lines = {"both copies lost bytes 600-601 (copy 1 at "},
       .losses = 2},
  };
  TempDir setup;
  const Bytes prg = RandomPrg(size, 77);
  WriteFile(setup / "p.prg", prg);
  ASSERT_EQ(Sh(setup.path(), Q(kSynth) + " p.prg --tap ideal.tap").status, 0);
  const Bytes ideal = ReadFile(setup / "ideal.tap");
  const Layout at{size};
  // The first wave of the copy a drop names ("g2": the data's repeat too).
  auto first_of = [&at](const Drop& d) {
    const std::string copy = d.copy;
    return copy == "h1" ? at.HeaderFirst() : copy == "h2" ? at.HeaderRepeat()
           : copy == "d1" ? at.DataFirst() : at.DataRepeat();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::copy_file(setup / "p.prg", dir / "p.prg");
    std::string opts;
    for (const Drop& d : c.drops) {
      const std::string copy = d.copy;
      const size_t first = first_of(d);
      // 60 of the gap's 79 short waves before the repeat's countdown.
      const double start = copy == "g2" ? RecordingTime(ideal, first - 60)
                                        : RecordingTime(ideal, Layout::Byte(first, d.byte)) + 0.002;
      char b[64];
      snprintf(b, sizeof b, " --dropout %.6f:%g", start, d.ms);
      opts += b;
    }
    Result r;
    if (c.through_voc) {
      ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --voc t.voc" + opts).status, 0);
      ASSERT_EQ(Sh(dir.path(), Q(kVordaxil) + " t.voc t.tap").status, 0);
    } else {
      ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --tap t.tap" + opts).status, 0);
    }
    r = Sh(dir.path(), Q(kDecode) + " t.tap out.prg");
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
      EXPECT_NE(r.out.find("\n1 program, 1 read\n"), std::string::npos) << r.out;
    } else {
      EXPECT_FALSE(fs::exists(dir / "out.prg"));
      EXPECT_NE(r.out.find("\n1 program, 0 read; not read: 1 \"P\"\n"), std::string::npos) << r.out;
    }
    for (const std::string& l : c.lines) EXPECT_EQ(Lines(r.out, l).size(), 1u) << l << "\n" << r.out;
    EXPECT_EQ(r.out.find("cut short"), std::string::npos) << r.out;

    // Each loss is named once, at the time of the byte it starts in: in the
    // TAP, a silence stands for 256 units, so the times run early by what
    // each silence before held beyond that (the lead-in's and the
    // dropouts'). A converted recording's rate is a time constant's, and
    // its times are not compared.
    const std::vector<std::string> losses = Lines(r.out, " lost byte");
    size_t named = 0;
    for (const std::string& l : losses) {
      if (l.find("both copies") != std::string::npos) continue;
      ++named;
      if (c.through_voc) continue;
      // The loss a dropout made in the copy it started in; a dropout over
      // two copies names the second's loss at the same time.
      const size_t k = std::stoul(l.substr(l.find("lost bytes ") + 11));
      const int number = l[l.find("copy ") + 5] - '0';
      const Drop* drop = nullptr;
      for (const Drop& d : c.drops)
        if (d.byte == k && ((d.copy[1] == '1') == (number == 1))) drop = &d;
      if (drop == nullptr) continue;
      const size_t first = first_of(*drop);
      const double t = RecordingTime(ideal, Layout::Byte(first, k));
      double early = kLeadIn - 256 * kUnitSeconds;
      for (const Drop& d : c.drops) {
        if (Layout::Byte(first_of(d), d.byte) < Layout::Byte(first, k))
          early += d.ms / 1000 + 0.0015 - 256 * kUnitSeconds;  // the waves it touched, about
      }
      const size_t clock = l.find(" at ");
      ASSERT_NE(clock, std::string::npos) << l;
      EXPECT_NEAR(ParseClock(l.substr(clock + 4)), t - early, 0.003) << l;
    }
    EXPECT_EQ(named, c.losses) << r.out;
  }
}

// A Kernal program, then a section of pulses of two other lengths (26 and
// 40 units, as a fast loader's): the program decodes as on its own, the
// section is named with its span and its peaks, and the figures (and so
// the speed note) are the Kernal blocks' alone.
TEST(WholeSide, ASectionInAnotherFormatIsNamedAndLeftOut) {
  TempDir dir;
  const Bytes prg = RandomPrg(1024, 9);
  WriteFile(dir / "p.prg", prg);
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --tap k.tap").status, 0);
  Bytes kernal = ReadFile(dir / "k.tap").substr(kTapHeader);
  std::mt19937 rng(5);
  Bytes other(3000, '\x1a');  // its pilot
  for (int i = 0; i < 40000; ++i) other += (rng() & 1) ? '\x28' : '\x1a';
  for (const bool between : {false, true}) {
    SCOPED_TRACE(between ? "between two programs" : "behind the program");
    const Bytes waves = kernal + other + (between ? kernal : "");
    WriteFile(dir / "t.tap", Tap(waves));
    fs::remove(dir / "out.prg");
    Result r = Sh(dir.path(), Q(kDecode) + " t.tap out.prg");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
    EXPECT_NE(r.out.find(between ? "\n2 programs, 2 read\n" : "\n1 program, 1 read\n"),
              std::string::npos)
        << r.out;
    const std::vector<std::string> section = Lines(r.out, "Other format from wave ");
    ASSERT_EQ(section.size(), 1u) << r.out;
    char span[128];
    snprintf(span, sizeof span, "Other format from wave %zu at ", kernal.size());
    EXPECT_EQ(section[0].rfind(span, 0), 0u) << section[0];
    snprintf(span, sizeof span, " to wave %zu at ", kernal.size() + other.size());
    EXPECT_NE(section[0].find(span), std::string::npos) << section[0];
    EXPECT_NE(section[0].find(": 43000 waves, peaks 26.0 (width 0.0), 40.0 (width 0.0): not in "
                              "the Kernal's format (a fast loader's, or another machine's), not "
                              "decoded"),
              std::string::npos)
        << section[0];
    // In its place on the tape: behind the first program, before the second.
    const size_t at = r.out.find("Other format from wave ");
    EXPECT_LT(r.out.find("Program 1, wave "), at) << r.out;
    if (between) {
      EXPECT_GT(r.out.find("Program 2, wave "), at) << r.out;
    }
    EXPECT_EQ(r.out.find("Note: the peaks"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Peaks: 48.0 (width 0.0), 66.0 (width 0.0), 86.0 (width 0.0)\n"),
              std::string::npos)
        << r.out;
    // The section's own pilot is no pilot of the Kernal's that broke off.
    EXPECT_EQ(r.out.find("First error"), std::string::npos) << r.out;
  }
}

// A fast loader's blocks with silence between them: the pauses (one wave
// each 256 units) outnumber its pulses, and the stretch is still one section.
TEST(WholeSide, ASectionBrokenBySilenceIsStillOneSection) {
  TempDir dir;
  const Bytes prg = RandomPrg(300, 9);
  WriteFile(dir / "p.prg", prg);
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --tap k.tap").status, 0);
  const Bytes kernal = ReadFile(dir / "k.tap").substr(kTapHeader);
  std::mt19937 rng(5);
  auto pulses = [&] {
    Bytes b;
    for (int i = 0; i < 300; ++i) b += (rng() & 1) ? '\x28' : '\x1a';
    return b;
  };
  const Bytes other = pulses() + Bytes(1000, '\0') + pulses();
  WriteFile(dir / "t.tap", Tap(kernal + other));
  Result r = Sh(dir.path(), Q(kDecode) + " t.tap out.prg");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
  const std::vector<std::string> section = Lines(r.out, "Other format from wave ");
  ASSERT_EQ(section.size(), 1u) << r.out;
  char span[128];
  snprintf(span, sizeof span, "Other format from wave %zu at ", kernal.size());
  EXPECT_EQ(section[0].rfind(span, 0), 0u) << section[0];
  snprintf(span, sizeof span, " to wave %zu at ", kernal.size() + other.size());
  EXPECT_NE(section[0].find(span), std::string::npos) << section[0];
}

// A sequential file's header and its data record, then a program: the
// header is named as no program, its record goes with it, and the program
// behind is the tape's only one.
TEST(WholeSide, TheRecordsOfAnotherFileAreItsOwn) {
  TempDir dir;
  const Bytes prg = RandomPrg(300, 11);
  WriteFile(dir / "seq.prg", RandomPrg(200, 12));
  WriteFile(dir / "p.prg", prg);
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " seq.prg --type 4 --name LOG --tap s.tap").status, 0);
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --name GAME --tap p.tap").status, 0);
  WriteFile(dir / "t.tap", Tap(ReadFile(dir / "s.tap").substr(kTapHeader) +
                               ReadFile(dir / "p.tap").substr(kTapHeader)));
  Result r = Sh(dir.path(), Q(kDecode) + " t.tap out.prg");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
  EXPECT_NE(r.out.find("  File type:     4 (sequential file header)\n  Name:          \"LOG\"\n"
                       "Not a program; looking further\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n1 program, 1 read\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Program 1, wave "), std::string::npos) << r.out;
}

// --all: each program read under its place and its tape name made safe for
// a file name, the folder made when missing; a program not read is named
// in the summary and left out, and the status says so.
TEST(WholeSide, AllWritesWhatWasReadUnderSafeNames) {
  TempDir dir;
  struct Name {
    std::string on_tape;  // given to --name (the synthesizer sets it in upper case)
    std::string file;
  };
  const Name names[] = {
      {"../ETC", "01-_._ETC.prg"},
      {"A\x1b[2JB C", "02-A__2JB_C.prg"},
      {"\xc1\xc2Z-1.0", "03-ABZ-1.0.prg"},  // shifted letters
      {"", "04.prg"},
      {"LOST", ""},
  };
  std::string args;
  std::vector<Bytes> prgs;
  for (size_t k = 0; k < 5; ++k) {
    prgs.push_back(RandomPrg(200, 40 + (unsigned)k));
    const std::string file = std::string("p") += std::to_string(k + 1) += ".prg";
    WriteFile(dir / file, prgs.back());
    args += " " + file + " --name " + Q(names[k].on_tape);
  }
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + args + " --tap t.tap").status, 0);
  // The same byte lost in both copies of the last program's data: the
  // waves from its header's first copy on, found by its name.
  Bytes tap = ReadFile(dir / "t.tap");
  std::vector<size_t> copies;  // where each copy's countdown starts
  size_t shorts = 0;  // in a row before i
  for (size_t i = kTapHeader; i + 1 < tap.size(); ++i) {
    if (shorts >= 32 && tap[i] == (char)kt::kLong && tap[i + 1] == (char)kt::kMedium)
      copies.push_back(i);
    shorts = tap[i] == (char)kt::kShort ? shorts + 1 : 0;
  }
  ASSERT_EQ(copies.size(), 20u) << "five programs, four copies each";
  for (size_t c : {copies[18], copies[19]}) tap[Layout::Byte(c, 50) + 2] = 0;
  WriteFile(dir / "t.tap", tap);

  Result r = Sh(dir.path(), Q(kDecode) + " --all out t.tap");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("\n5 programs, 4 read; not read: 5 \"LOST\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nMade folder out\n"), std::string::npos) << r.out;
  size_t written = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "out")) ++written;
  EXPECT_EQ(written, 4u);
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(names[k].file);
    EXPECT_EQ(ReadFile(dir / "out" / names[k].file), prgs[k]);
    EXPECT_NE(r.out.find("Wrote out/" + names[k].file + " (202 bytes)\n"), std::string::npos)
        << r.out;
  }
  EXPECT_FALSE(fs::exists(dir / "t.prg")) << "with --all, OUTPUT.PRG only when named";

  // Named, the first program goes to OUTPUT.PRG too; a folder that is a
  // file is refused.
  r = Sh(dir.path(), Q(kDecode) + " --all out t.tap first.prg");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(ReadFile(dir / "first.prg"), prgs[0]);
  r = Sh(dir.path(), Q(kDecode) + " --all t.tap t.tap");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("tapdecode: t.tap is not a folder\n"), std::string::npos) << r.out;
}

// A program of 150 bytes whose first byte is 3, a file type: with the end
// of its data's first copy lost, that copy looks like a damaged header, yet
// it is where the header says the data is, of the data's length.
TEST(WholeSide, AShortProgramWhoseBytesStartWithAFileType) {
  TempDir dir;
  Bytes prg = RandomPrg(150, 12);
  prg[2] = 3;
  WriteFile(dir / "p.prg", prg);
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --tap ideal.tap").status, 0);
  const Bytes ideal = ReadFile(dir / "ideal.tap");
  const Layout at{150};
  // From byte 148 of the first copy over its end marker, into the gap.
  const double from = RecordingTime(ideal, Layout::Byte(at.DataFirst(), 148)) + 0.002;
  char opt[64];
  snprintf(opt, sizeof opt, " --dropout %.6f:25", from);
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --tap t.tap" + opt).status, 0);
  Result r = Sh(dir.path(), Q(kDecode) + " t.tap out.prg");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
  EXPECT_NE(r.out.find("  copy 1 lost bytes 148-150 at "), std::string::npos) << r.out;
}
