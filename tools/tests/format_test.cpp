// The tape format as the synthesizer writes it and the decoder reads it, on
// ideal TAP images: the framing wave by wave, programs coming back, damaged
// copies repaired from their repeat, and what the decoder refuses.
#include <algorithm>
#include <cmath>
#include <functional>

#include "tapetest.h"

using namespace tapetest;

namespace {

std::string Waves(const Bytes& tap, size_t from, size_t count) {
  std::string s;
  for (size_t i = from; i < from + count; ++i) {
    unsigned char v = (unsigned char)tap[i];
    s += v == kt::kShort ? 'S' : v == kt::kMedium ? 'M' : v == kt::kLong ? 'L' : '?';
  }
  return s;
}

// Writes the ideal TAP of a random program into dir; returns the PRG.
Bytes MakeTap(const TempDir& dir, size_t size, const std::string& extra = "") {
  Bytes prg = RandomPrg(size, (unsigned)size);
  WriteFile(dir / "in.prg", prg);
  Result r = Sh(dir.path(), Q(kSynth) + " in.prg --tap in.tap " + extra);
  EXPECT_EQ(r.status, 0) << r.out;
  return prg;
}

}  // namespace

TEST(TapeFormat, SynthesizerWritesTheKernalFraming) {
  TempDir dir;
  const size_t size = 3;
  MakeTap(dir, size, "--name demo");
  Bytes tap = ReadFile(dir / "in.tap");
  Layout at{size};
  ASSERT_EQ(tap.size(), at.End());
  EXPECT_EQ(TapProblem(tap), "");
  EXPECT_EQ(tap[kTapHeader], '\0') << "the lead-in silence is one overflow wave";
  EXPECT_EQ(Waves(tap, kTapHeader + 1, kt::kHeaderPilot), std::string(kt::kHeaderPilot, 'S'));

  // $89 = 1001 0001, least significant bit first, three ones: parity bit 0.
  // $88 = 1000 1000, two ones: parity bit 1. A 0 is S M, a 1 is M S.
  EXPECT_EQ(Waves(tap, at.HeaderFirst(), 20), "LMMSSMSMMSSMSMSMMSSM");
  EXPECT_EQ(Waves(tap, at.HeaderFirst() + 20, 20), "LMSMSMSMMSSMSMSMMSMS");
  EXPECT_EQ(Waves(tap, at.HeaderRepeat(), 20), "LMMSSMSMMSSMSMSMSMMS") << "$09, parity bit 1";
  // Header byte 0, the file type 1: 1000 0000, one one, parity bit 0.
  EXPECT_EQ(Waves(tap, Layout::Byte(at.HeaderFirst(), 0), 20), "LMMSSMSMSMSMSMSMSMSM");
  // Name "DEMO", then spaces: 'D' = $44 = 0010 0010 from the low bit.
  EXPECT_EQ(Waves(tap, Layout::Byte(at.HeaderFirst(), kt::kHeaderName), 20),
            "LMSMSMMSSMSMSMMSSMMS");
  EXPECT_EQ(Waves(tap, Layout::Byte(at.HeaderFirst(), kt::kHeaderName + 4), 20),
            "LMSMSMSMSMSMMSSMSMSM")
      << "a space, $20";
  // Each copy closes with the checksum byte and the end-of-data pair, then
  // the gap or the trailer of short waves.
  size_t end1 = Layout::Byte(at.HeaderFirst(), kt::kHeaderLen + 1);
  EXPECT_EQ(Waves(tap, end1, 2 + kt::kRepeatGap + 2),
            "LS" + std::string(kt::kRepeatGap, 'S') + "LM");
  size_t end2 = Layout::Byte(at.HeaderRepeat(), kt::kHeaderLen + 1);
  EXPECT_EQ(Waves(tap, end2, 2 + kt::kTrailer + kt::kDataPilot + 2),
            "LS" + std::string(kt::kTrailer + kt::kDataPilot, 'S') + "LM");
  EXPECT_EQ(Waves(tap, Layout::Byte(at.DataRepeat(), size + 1), 2 + kt::kTrailer),
            "LS" + std::string(kt::kTrailer, 'S'));
  EXPECT_EQ(tap.back(), '\0') << "the lead-out silence";
}

TEST(TapeFormat, IdealTapDecodesToTheProgram) {
  struct Case {
    size_t size;
    unsigned address;
    std::string options, type_line, name;
  };
  const Case cases[] = {
      {1, 0x0801, "--name A", "1 (relocatable program)", "A"},
      {200, 0x0801, "", "1 (relocatable program)", "IN"},
      {4096, 0xC000, "--type 3 --name 'SIXTEEN CHARS!!!XYZ'", "3 (non-relocatable program)",
       "SIXTEEN CHARS!!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    Bytes prg = RandomPrg(c.size, 7, c.address);
    WriteFile(dir / "in.prg", prg);
    ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " in.prg --tap in.tap " + c.options).status, 0);
    Result r = Sh(dir.path(), Q(kDecode) + " in.tap out.prg");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
    char addr[64];
    snprintf(addr, sizeof addr, "Start address: $%04X\n  End address:   $%04X\n", c.address,
             (unsigned)(c.address + c.size));
    EXPECT_NE(r.out.find(addr), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("File type:     " + c.type_line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Name:          \"" + c.name + "\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Data block (first copy): " + std::to_string(c.size) + " bytes"),
              std::string::npos)
        << r.out;
  }
}

// A recording read at a rate a little off the one it was made at scales
// every wave: the thresholds halfway between the nominal lengths take about
// ten per cent either way.
TEST(TapDecoder, ToleratesAScaledRate) {
  TempDir dir;
  Bytes prg = MakeTap(dir, 100);
  const Bytes tap = ReadFile(dir / "in.tap");
  for (double f : {0.90, 0.95, 0.97, 1.03, 1.05, 1.10, 0.85, 1.20}) {
    SCOPED_TRACE(f);
    const bool inside = f >= 0.899 && f <= 1.101;
    Bytes t = tap;
    for (size_t i = kTapHeader; i < t.size(); ++i)
      t[i] = (char)std::lround((unsigned char)t[i] * f);
    WriteFile(dir / "scaled.tap", t);
    fs::remove(dir / "out.prg");
    Result r = Sh(dir.path(), Q(kDecode) + " scaled.tap out.prg");
    EXPECT_EQ(r.status, inside ? 0 : 2) << r.out;
    if (inside) {
      EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
    }
  }
}

// Damage to the ideal TAP of a 64-byte program, and what the decoder makes
// of it.
// A tape damaged in places: the edit made to the TAP of a program, and the
// decoder's status and a line it must print.
struct DamageCase {
  const char* what;
  std::function<void(Bytes&)> edit;
  int status;
  std::string says;
  const char* cause = nullptr;  // the diagnosis, where it is not the table's own
};

// Decodes the TAP of a `size`-byte program with each row's damage: the
// status and the line, the program back whole when it decodes, no PRG when
// it does not, and `failing` on the output of each row that does not.
void ExpectRepairs(size_t size, const std::vector<DamageCase>& cases,
                   const std::function<void(const DamageCase&, const Result&)>& failing = nullptr) {
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Bytes prg = MakeTap(dir, size);
    Bytes tap = ReadFile(dir / "in.tap");
    c.edit(tap);
    WriteFile(dir / "bad.tap", tap);
    Result r = Sh(dir.path(), Q(kDecode) + " bad.tap out.prg");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
    } else {
      EXPECT_FALSE(fs::exists(dir / "out.prg"));
      if (failing) failing(c, r);
    }
  }
}

TEST(TapDecoder, RepairsFromTheRepeatAndNamesWhatIsLost) {
  const size_t size = 64;
  Layout at{size};
  using Edit = std::function<void(Bytes&)>;
  auto set = [](size_t i, int v) { return [=](Bytes& t) { t[i] = (char)v; }; };
  auto both = [](Edit a, Edit b) { return [=](Bytes& t) { a(t), b(t); }; };
  // Flipping bit 0 of a byte: its pair S M <-> M S. One flip breaks the
  // parity; two flips keep it, and only the checksum can tell.
  auto flip = [](size_t byte_at, int bit) {
    return [=](Bytes& t) { std::swap(t[byte_at + 2 + 2 * bit], t[byte_at + 3 + 2 * bit]); };
  };
  const size_t d5 = Layout::Byte(at.DataFirst(), 5), r5 = Layout::Byte(at.DataRepeat(), 5);
  const std::vector<DamageCase> cases = {
      {"a long wave inside a data byte of the first copy", set(d5 + 2, kt::kLong), 0,
       "Data block (repeat (the first copy is damaged)): 64 bytes"},
      {"a parity error in the first copy", flip(d5, 3), 0, "Data block (repeat"},
      {"two bits flipped: parity holds, the checksum does not", both(flip(d5, 1), flip(d5, 2)), 0,
       "Data block (repeat"},
      {"a wave lost in the first copy", [&](Bytes& t) { t.erase(d5 + 7, 1); }, 0,
       "Data block (repeat"},
      // Twelve waves of byte 5 lost: the next byte start lies 8 waves on, less
      // than half a byte's length, and byte 5 still holds its place.
      {"the byte markers found again within 10 waves, the repeat damaged elsewhere",
       both([&](Bytes& t) { t.erase(d5 + 4, 12); }, set(Layout::Byte(at.DataRepeat(), 9) + 4, 0)), 0,
       "Data block (both copies, merged byte by byte): 64 bytes"},
      // A glitch: one wave of 4 units between bytes 5 and 6, which swallowed
      // nothing, so the first copy is whole (the repeat's edit comes first,
      // the insert moves what follows).
      {"a stray wave between two bytes of the first copy, the repeat damaged elsewhere",
       both(set(Layout::Byte(at.DataRepeat(), 9) + 4, 0),
            [&](Bytes& t) { t.insert(Layout::Byte(at.DataFirst(), 6), 1, '\x04'); }),
       0, "Data block (first copy): 64 bytes"},
      {"different bytes lost in each copy",
       both(set(d5 + 2, 0), set(Layout::Byte(at.DataRepeat(), 9) + 4, 0)), 0,
       "Data block (both copies, merged byte by byte): 64 bytes"},
      // A byte whose parity fails is lost, not read: the repeat's byte 5
      // fills it, and no choice by the checksum is needed.
      {"a parity error in the first copy, the repeat damaged elsewhere",
       both(flip(d5, 3), set(Layout::Byte(at.DataRepeat(), 9) + 4, 0)), 0,
       "Data block (both copies, merged byte by byte): 64 bytes"},
      // Byte 5 lost 5 of its waves and byte 6 holds a splinter: 35 waves, 1.7
      // bytes' length, are two bytes lost, and byte 7 keeps its place.
      {"two damaged bytes in a row in the first copy, the repeat damaged elsewhere",
       both(set(Layout::Byte(at.DataRepeat(), 9) + 4, 0),
            [&](Bytes& t) {
              t.erase(d5 + 4, 5);
              t[d5 + 15 + 3] = 10;
            }),
       0, "Data block (both copies, merged byte by byte): 64 bytes"},
      // A pause over the first copy's countdown bytes $86 and $85: behind it
      // $84 says four countdown bytes are left, so the record's first byte,
      // which the repeat lost, is still read.
      {"a dropout inside the first copy's countdown, the repeat's byte 0 lost",
       both(set(Layout::Byte(at.DataRepeat(), 0) + 4, 0),
            [&](Bytes& t) {
              const size_t c3 = at.DataFirst() + 3 * kt::kWavesPerByte + 4;
              t.erase(c3, 30);
              t.insert(c3, 1, '\0');
            }),
       0, "Data block (first copy): 64 bytes"},
      // Every countdown byte of the repeat misread (parity kept): nothing in
      // it tells the repeat, but its place right behind the first copy does.
      {"the repeat's countdown misread, the first copy damaged",
       [&](Bytes& t) {
         for (int k = 0; k < kt::kCountdownLen; ++k) {
           const size_t b = at.DataRepeat() + (size_t)k * kt::kWavesPerByte;
           for (int bit : {1, 2}) std::swap(t[b + 2 + 2 * bit], t[b + 3 + 2 * bit]);
         }
         t[d5 + 2] = 0;
       },
       0, "Data block (repeat (the first copy is damaged)): 64 bytes"},
      // A pause inside the same byte of each copy: the signal dropped out
      // there twice, and the diagnosis names both places.
      {"the same byte lost in both copies", both(set(d5 + 2, 0), set(r5 + 2, 0)), 2,
       "data block not readable: 1 byte(s) unreadable in both copies: 5 ($0806)",
       "dropouts. 1 loss(es) that the other copy does not make good: both copies of program "
       "1's data lost byte 5 (copy 1 at "},
      {"the first header copy wiped out",
       [&](Bytes& t) { std::fill(&t[at.HeaderFirst()], &t[at.HeaderFirst() + 4000], '\0'); }, 0,
       "Header block (repeat (no first copy found))"},
      {"both header copies wiped out",
       [&](Bytes& t) { std::fill(&t[at.HeaderFirst()], &t[at.DataFirst() - 200], '\0'); }, 2,
       "a data block of 64 bytes, wave " + std::to_string(at.DataFirst() - kTapHeader)},
      {"the tape cut inside the first data copy", [&](Bytes& t) { t.resize(d5 + 300); }, 2,
       "it stops after 20 of 65 bytes (checksum included) in the first copy (no repeat "
       "found): the recording is cut short there"},
      {"the tape cut behind the header", [&](Bytes& t) { t.resize(at.DataFirst() - 100); }, 2,
       "no data block found after the header"},
      // Two whole bytes gone from the first copy leave no trace in its waves:
      // it reads its end two bytes early, which is no cut of the tape, though
      // the repeat runs into the end of the TAP.
      {"the first copy two bytes short, the tape cut inside the repeat",
       [&](Bytes& t) {
         t.resize(Layout::Byte(at.DataRepeat(), 20));
         t.erase(Layout::Byte(at.DataFirst(), 30), 2 * kt::kWavesPerByte);
       },
       2, "data block not readable: 2 byte(s) unreadable in both copies: 63 ($0840) 64 (the checksum)",
       "dropouts. 1 loss(es) that the other copy does not make good: copy 1 of program 1's data "
       "lost bytes 63-64 at "},
  };
  ExpectRepairs(size, cases, [](const DamageCase& c, const Result& r) {
    // The wave lengths are a good tape's: the damage lies in places. The end
    // of a tape cut short is no dropout.
    const std::string cause = c.cause ? c.cause : "local damage. ";
    EXPECT_NE(r.out.find("\nDiagnosis: " + cause), std::string::npos) << r.out;
  });
}

// The synthesizer's own files: a VOC that the converter reads at the rate it
// states, a WAV of the same samples, and signal options that act on them.
TEST(TapeSynth, WritesVocAndWavOfTheSameSamples) {
  TempDir dir;
  WriteFile(dir / "p.prg", RandomPrg(16, 3));
  struct Case {
    int rate, block;
    std::string stated;  // as the converter prints it
  };
  const Case cases[] = {{44100, 1, "43478"}, {22050, 1, "22222"}, {48000, 1, "47619"},
                        {8000, 1, " 8000"},  {44100, 9, "44100"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    std::string opt = " --rate " + std::to_string(c.rate) + " --voc-block " +
                      std::to_string(c.block);
    ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --voc p.voc --wav p.wav" + opt).status, 0);
    Bytes voc = ReadFile(dir / "p.voc"), wav = ReadFile(dir / "p.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4) + wav.substr(8, 8) + wav.substr(36, 4), "RIFFWAVEfmt data");
    EXPECT_EQ(ReadLE(wav, 24, 4), (uint32_t)c.rate);
    EXPECT_EQ(ReadLE(wav, 34, 2), 8u) << "bits per sample";
    const uint32_t n = ReadLE(wav, 40, 4);
    ASSERT_LE(44u + n, wav.size());
    Bytes samples = wav.substr(44, n);
    Result r = Sh(dir.path(), Q(kVordaxil) + " p.voc p.tap");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Sampling Rate: " + c.stated + " Hz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Actual RAW size of file in memory: " + std::to_string(n) + " bytes"),
              std::string::npos)
        << r.out;
    // One sound block of the stated type, holding every sample, then the end.
    const auto blocks = VocBlocks(voc);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].type, c.block);
    const size_t fields = c.block == 9 ? 12 : 2;
    EXPECT_EQ(blocks[0].length, fields + n);
    EXPECT_EQ(voc.substr(blocks[0].body + fields, n), samples);
    EXPECT_EQ(voc.substr(blocks[0].body + fields + n), Bytes(4, '\0')) << "a terminator";
  }

  // Level, DC offset, polarity and shape, on a square wave's sample values.
  struct Sig {
    std::string options;
    int first_high, first_low, silence;
  };
  const Sig sigs[] = {
      {"--shape square", 228, 28, 128},
      {"--shape square --level 40 --dc -10", 158, 78, 118},
      {"--shape square --invert", 28, 228, 128},
  };
  for (const Sig& s : sigs) {
    SCOPED_TRACE(s.options);
    ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --wav s.wav --rate 8000 --lead-in 0.00095 " +
                                 s.options).status, 0);
    Bytes w = ReadFile(dir / "s.wav").substr(44);
    EXPECT_EQ((unsigned char)w[0], s.silence);
    // The lead-in is 8 samples; the first short wave is 3.1 samples long.
    EXPECT_EQ((unsigned char)w[8], s.first_high);
    EXPECT_EQ((unsigned char)w[10], s.first_low);
  }
}

// Noise of a given standard deviation, from the synthesizer's own
// generator: the same seed gives the same recording, another seed another
// one, and the lead-in silence spreads around 128 as much as asked.
TEST(TapeSynth, NoiseHasTheAskedSpreadAndFollowsTheSeed) {
  TempDir dir;
  WriteFile(dir / "p.prg", RandomPrg(16, 3));
  auto wav = [&](const std::string& name, const std::string& options) {
    EXPECT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --rate 8000 --lead-in 1 " + options + " --wav " + name)
                  .status,
              0);
    return ReadFile(dir / name).substr(44);
  };
  const Bytes clean = wav("clean.wav", "");
  const Bytes one = wav("n1.wav", "--noise 3 --seed 1");
  EXPECT_EQ(wav("m1.wav", "--noise 3 --seed 1"), one) << "the same seed, the same recording";
  EXPECT_NE(wav("n2.wav", "--noise 3 --seed 2"), one) << "another seed, another recording";
  ASSERT_EQ(one.size(), clean.size());
  EXPECT_EQ(clean.substr(0, 8000), Bytes(8000, '\x80')) << "a second of silence at 128";
  // The second of silence: 8000 samples of 128 plus the noise, rounded.
  double sum = 0, squares = 0;
  for (size_t i = 0; i < 8000; ++i) {
    const double d = (unsigned char)one[i] - 128.0;
    sum += d;
    squares += d * d;
  }
  const double mean = sum / 8000, sigma = std::sqrt(squares / 8000 - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.15);
  EXPECT_NEAR(sigma, 3.0, 0.15) << "rounding to whole steps adds 1/12 to the variance";
}

// The decoder's default output and the synthesizer's default tape name
// follow the converter's rule for extensions: the last "." of the file's
// own name, never one in a folder.
TEST(TapeTools, NameFilesByTheConvertersRule) {
  TempDir dir;
  fs::create_directories(dir / "OLD.DIR");
  const Bytes prg = RandomPrg(8, 5);
  struct Case {
    std::string prg;    // written, then recorded with no --name
    std::string name;   // the tape name the synthesizer takes
    std::string tap;    // the TAP written, decoded with no output name
    std::string out;    // the PRG the decoder writes
  } cases[] = {
      {"game.prg", "GAME", "game.tap", "game.prg"},
      {"OLD.DIR/my.prog.prg", "MY.PROG", "OLD.DIR/TAPE", "OLD.DIR/TAPE.prg"},
      {"noext", "NOEXT", "a.b.TAP", "a.b.prg"},
      // A "\" ends a folder too, as in the converter's names: one file here.
      {"x.prg", "X", "OLD.DIR\\TAPE", "OLD.DIR\\TAPE.prg"},
      {"D.DIR\\tune", "TUNE", "t.tap", "t.prg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prg);
    WriteFile(dir / c.prg, prg);
    ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " " + Q(c.prg) + " --tap " + Q(c.tap)).status, 0);
    Result r = Sh(dir.path(), Q(kDecode) + " " + Q(c.tap));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Name:          \"" + c.name + "\"\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(dir / c.out), prg);
  }
}

// The windows the manual page gives: short 24 to 56, medium 57 to 75, long
// 76 to 126. A wave of the length in the row stands in for one wave of a
// data byte, in both copies, so that only its class decides whether the
// program comes back.
TEST(TapDecoder, SortsWavesByTheDocumentedWindows) {
  const size_t size = 16;
  Layout at{size};
  struct Case {
    char stands_for;  // the wave it replaces: 'S', 'M' or 'L' (the byte start's)
    int units;
    bool decodes;
  };
  const Case cases[] = {
      {'S', 24, true},  {'S', 23, false}, {'S', 56, true},  {'S', 57, false},
      {'M', 57, true},  {'M', 56, false}, {'M', 75, true},  {'M', 76, false},
      {'L', 76, true},  {'L', 75, false}, {'L', 126, true}, {'L', 127, false},
  };
  TempDir dir;
  const Bytes prg = MakeTap(dir, size);
  const Bytes tap = ReadFile(dir / "in.tap");
  // Data byte 3's bit 0: S M for a 0, M S for a 1.
  const bool one = (unsigned char)prg[2 + 3] & 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.stands_for) + " as " + std::to_string(c.units));
    Bytes t = tap;
    for (size_t copy : {at.DataFirst(), at.DataRepeat()}) {
      const size_t byte = Layout::Byte(copy, 3);
      const size_t i = c.stands_for == 'L' ? byte : byte + 2 + ((c.stands_for == 'S') == one);
      ASSERT_EQ((unsigned char)t[i], c.stands_for == 'S' ? kt::kShort
                                     : c.stands_for == 'M' ? kt::kMedium : kt::kLong);
      t[i] = (char)c.units;
    }
    WriteFile(dir / "edge.tap", t);
    fs::remove(dir / "out.prg");
    Result r = Sh(dir.path(), Q(kDecode) + " edge.tap out.prg");
    EXPECT_EQ(r.status, c.decodes ? 0 : 2) << r.out;
    if (c.decodes) {
      EXPECT_EQ(ReadFile(dir / "out.prg"), prg);
    } else {
      EXPECT_NE(r.out.find("1 byte(s) unreadable in both copies: 3 ($0804)"), std::string::npos)
          << r.out;
    }
  }
}

// Two bits flipped in one byte keep its parity: the byte reads, wrongly.
// Where the copies disagree on such a byte, the first copy is preferred and
// the repeat's value tried against the checksum when the first fails; a
// choice is taken only when it is the one that fits.
TEST(TapDecoder, SettlesCopiesThatDisagreeByTheChecksum) {
  const size_t size = 64;
  Layout at{size};
  using Edit = std::function<void(Bytes&)>;
  // Byte k of the first copy (0) or the repeat (1), bits 1 and 2 flipped.
  auto misread = [&](int copy, size_t k) {
    const size_t b = Layout::Byte(copy ? at.DataRepeat() : at.DataFirst(), k);
    return [=](Bytes& t) {
      for (int bit : {1, 2}) std::swap(t[b + 2 + 2 * bit], t[b + 3 + 2 * bit]);
    };
  };
  auto lose = [&](int copy, size_t k) {
    const size_t b = Layout::Byte(copy ? at.DataRepeat() : at.DataFirst(), k);
    return [=](Bytes& t) { t[b + 2] = 0; };
  };
  auto all = [](std::vector<Edit> edits) {
    return [=](Bytes& t) {
      for (const Edit& e : edits) e(t);
    };
  };
  const std::vector<DamageCase> cases = {
      {"the first copy misreads byte 5, the repeat loses byte 9",
       all({misread(0, 5), lose(1, 9)}), 0,
       "Data block (both copies, merged byte by byte; 1 byte(s) where they disagree taken "
       "from the repeat by the checksum): 64 bytes"},
      {"the repeat misreads bytes 5 and 9 alike, which the checksum cannot see: the first "
       "copy's values stand",
       all({lose(0, 20), misread(1, 5), misread(1, 9), lose(1, 30)}), 0,
       "Data block (both copies, merged byte by byte): 64 bytes"},
      {"the first copy misreads byte 5, which the repeat lost: nothing can settle it",
       all({misread(0, 5), lose(1, 5)}), 2,
       "data block not readable: checksum does not match in both copies"},
      {"both copies misread byte 5",
       all({misread(0, 5), lose(0, 20), [&](Bytes& t) {
              const size_t b = Layout::Byte(at.DataRepeat(), 5);
              for (int bit : {3, 4}) std::swap(t[b + 2 + 2 * bit], t[b + 3 + 2 * bit]);
            }, lose(1, 30)}),
       2, "the copies disagree on 1 byte(s); no choice between them matches"},
      {"two choices fit the checksum: the repeat's alike misreads of 9 and 12 with its "
       "right byte 5, or byte 5 alone",
       all({misread(0, 5), lose(0, 20), misread(1, 9), misread(1, 12), lose(1, 30)}), 2,
       "more than one choice between the 3 byte(s) on which the copies disagree would"},
  };
  ExpectRepairs(size, cases);
}

// A WAV chunk of an odd length is followed by a pad byte, and the RIFF size
// counts it: the file is 8 bytes longer than the RIFF size says, always.
TEST(TapeSynth, WavCountsThePadByteOfAnOddSampleCount) {
  TempDir dir;
  WriteFile(dir / "p.prg", RandomPrg(4, 3));
  bool odd_seen = false, even_seen = false;
  // At 8000 Hz a lead-in of 1/8000 s is one sample more.
  for (const char* lead : {"0", "0.000125"}) {
    SCOPED_TRACE(lead);
    ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " p.prg --rate 8000 --wav p.wav --lead-in " + lead)
                  .status,
              0);
    const Bytes wav = ReadFile(dir / "p.wav");
    ASSERT_GE(wav.size(), 44u);
    const uint32_t n = ReadLE(wav, 40, 4);
    (n & 1 ? odd_seen : even_seen) = true;
    EXPECT_EQ(wav.size(), 44u + n + (n & 1));
    EXPECT_EQ(ReadLE(wav, 4, 4), wav.size() - 8) << "the RIFF size";
    if (n & 1) {
      EXPECT_EQ(wav.back(), '\x80');
    }
  }
  EXPECT_TRUE(odd_seen && even_seen) << "the lead-ins no longer give both counts";
}
