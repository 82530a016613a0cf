// tapeprep's options, warnings, what must stay as it is, bad input, and
// the output file: quick, and run under the sanitizers too.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include "tapeprep_damage.h"

using namespace tapeprep_test;

namespace {

struct OptionCase {
  const char* options;
  Damage damage;
  const char* says;
  bool decodes;
};

TEST(Options, EachOverridesOneDecision) {
  const OptionCase cases[] = {
      {"--channel mix", D({{"channels", Damage::kAntiphase}}), "channel: mix (as asked", false},
      {"--channel right", D({{"channels", Damage::kAntiphase}}), "channel: right (as asked", true},
      {"--invert", {}, "polarity: inverted (--invert", false},
      {"--no-invert", D({{"invert", 1}}), "polarity: as recorded (--no-invert", false},
      {"--no-filter", D({{"noise", 0.10}, {"same_noise", 1}}), "threshold: 0.00 (--no-filter", false},
      // The offset left in makes the halves uneven, which the pairing copes with.
      {"--no-filter", D({{"dc", -0.15}}), "dc offset: none removed (--no-filter; measured -19.20", true},
      {"--no-filter", D({{"dc", -0.15}}), "first half 44 % of a wave", true},
      {"--threshold 30", D({{"noise", 0.10}, {"same_noise", 1}}), "threshold: 30.00 (as asked", true},
      {"--speed 1.1", D({{"speed", 1.10}}), "rate: 40091 Hz (--speed 1.100", true},
      {"--speed auto", D({{"speed", 0.85}, {"invert", 1}}), "rate: 51805 Hz (--speed auto", true},
      {"--threshold 10", D({{"hum", 0.25}}), "hum and drift: taken out", true},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    WriteSound(dir / "in.wav", Damaged(Clean(44100), c.damage, 44100, 2), 44100, 2, kWav16);
    Chain t = PrepConvertDecode(dir.path(), "in.wav", c.options);
    ASSERT_EQ(t.prep.status, 0) << t.prep.out;
    EXPECT_NE(t.prep.out.find(c.says), std::string::npos) << t.prep.out;
    EXPECT_EQ(t.decoded, c.decodes) << t.prep.out << t.decode.out;
  }
}

TEST(Options, HelpAndVersion) {
  TempDir dir;
  RunResult help = kit::Run(kPrep, dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: tapeprep [options] IN [OUT.VOC]\n", 0), 0u) << help.out;
  for (const char* option : {"--channel", "--invert", "--no-invert", "--threshold", "--no-filter",
                             "--speed FACTOR", "--speed auto", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  RunResult version = kit::Run(kPrep, dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("tapeprep (vordaxil) ") + VORDAXIL_VERSION + "\n");
  RunResult none = kit::Run(kPrep, dir.path(), {});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.rfind("Usage: tapeprep", 0), 0u) << none.err;
}

// What tapeprep cannot mend, it says.
struct WarningCase {
  const char* what;
  Damage damage;
  int rate;
  const char* says;
};

TEST(Warnings, WhatCannotBeMended) {
  const WarningCase cases[] = {
      {"clipped", D({{"gain", 2.5}}), 44100, "of the samples at full scale: the recording is clipped"},
      {"too weak", D({{"gain", 0.05}, {"noise", 0.03}, {"same_noise", 1}}), 44100,
       "warning: the signal is too weak against the noise"},
      {"no waves", D({{"gain", 0}}), 44100, "warning: no waves in the recording"},
      {"a low rate", {}, 11025, "warning: 11025 Hz is below 16000 Hz"},
      {"too far off speed", D({{"speed", 1 / 1.2}}), 44100,
       "% off their nominal length, more than a deck's speed is: "
       "the recorded rate stays"},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteSound(dir / "in.wav", Damaged(Clean(44100), c.damage, c.rate, 2), c.rate, 2, kWav16);
    RunResult r = kit::Run(kPrep, dir.path(), {"in.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // One warning: the others stay quiet.
    size_t warnings = 0;
    for (size_t at = r.out.find("warning:"); at != std::string::npos; at = r.out.find("warning:", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, 1u) << r.out;
  }
}

// Where nothing looks like the Kernal's waves (here a steady 1 kHz tone in
// hiss: one wave length, 123 units, and no other), the candidates tell
// nothing apart and the rule of old stays, said so.
TEST(Threshold, NoKernalWavesKeepTheRule) {
  TempDir dir;
  std::vector<float> tone;
  Gauss g(5);
  for (int i = 0; i < 44100 * 3; ++i)
    tone.push_back((float)((i > 4410 ? 0.5 * std::sin(2 * M_PI * 1000 * i / 44100.0) : 0) + 0.02 * g.Next()));
  WriteSound(dir / "tone.wav", tone, 44100, 1, kWav16);
  RunResult r = kit::Run(kPrep, dir.path(), {"tone.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(no Kernal waves found: today's rules, "), std::string::npos) << r.out;
}

// A leader longer than the stretch the candidates are tried on (40 s of
// short waves, where the Kernal writes 10.6 s): short waves pair alike
// either way, so the polarity shows only in the data after it, which the
// trial reads on to.
TEST(Polarity, ShowsAfterALongLeader) {
  const Source& clean = Clean(44100);
  Source s;
  s.rate = clean.rate;
  const double wave = 48 * 8 / 985248.0;
  for (double t = 0; t < 40; t += 1.0 / s.rate)
    s.x.push_back((float)(100.0 / 128 * std::sin(2 * M_PI * std::fmod(t, wave) / wave)));
  s.x.insert(s.x.end(), clean.x.begin(), clean.x.end());
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(s, D({{"invert", 1}}), 44100, 1), 44100, 1, kWav16);
  Chain t = PrepConvertDecode(dir.path(), "in.wav", "");
  ASSERT_EQ(t.prep.status, 0) << t.prep.out;
  EXPECT_NE(t.prep.out.find("polarity: inverted (sure"), std::string::npos) << t.prep.out;
  EXPECT_TRUE(t.decoded) << t.prep.out << t.decode.out;
}

// A name with a control character is printed in shell quoting: no escape
// sequence reaches the terminal, on either stream.
TEST(Output, NamesWithControlCharactersArePrintedQuoted) {
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(Clean(44100), {}, 44100, 1), 44100, 1, kWav16);
  const std::string name = "a\x1b[2Jb.wav";
  fs::copy_file(dir / "in.wav", dir / name);
  RunResult ok = kit::Run(kPrep, dir.path(), {name, "out\x1b.voc"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out.find('\x1b'), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("tapeprep: 'a'$'\\033''[2Jb.wav': WAV"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("  'out'$'\\033''.voc': "), std::string::npos) << ok.out;
  RunResult bad = kit::Run(kPrep, dir.path(), {"--channel", "left", name, "x.voc"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "tapeprep: --channel left: 'a'$'\\033''[2Jb.wav' has one channel\n");
}

// ---- What must stay as it is -------------------------------------------------

// The TAP's bytes after its 20-byte header.
Bytes Waves(const fs::path& tap) { return ReadFile(tap).substr(20); }

// A clean 8-bit mono recording at a rate that sox's type-1 block states
// exactly (40000 Hz: time constant 231): tapeprep gives the TAP that sox's
// plain conversion gives, and with a threshold forced on it the waves move
// only by the samples the hysteresis moves each crossing by.
TEST(StaysAsItIs, CleanRecordingGivesTheSameTapAsSox) {
  if (!Have("sox")) GTEST_SKIP() << NotInstalled("sox");
  TempDir dir;
  WriteFile(dir / "in.prg", TestPrg());
  ASSERT_EQ(Sh(dir.path(), Q(kSynth) + " in.prg --wav tape.wav --rate 40000").status, 0);
  Result sox = Sh(dir.path(), "sox tape.wav -b 8 -e unsigned-integer -c 1 -D sox.voc");
  ASSERT_EQ(sox.status, 0) << sox.out;
  Result a = Sh(dir.path(), Q(kVordaxil) + " sox.voc sox.tap");
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_NE(a.out.find("Sampling Rate: 40000 Hz"), std::string::npos) << a.out;
  const Bytes by_sox = Waves(dir / "sox.tap");

  Chain plain = PrepConvertDecode(dir.path(), "tape.wav", "");
  ASSERT_TRUE(plain.decoded) << plain.prep.out << plain.decode.out;
  EXPECT_NE(plain.prep.out.find("threshold: 0.00"), std::string::npos) << plain.prep.out;
  EXPECT_NE(plain.convert.out.find("Sampling Rate: 40000 Hz"), std::string::npos) << plain.convert.out;
  EXPECT_EQ(Waves(dir / "out.tap"), by_sox) << "the clean recording's TAP changed";

  // One sample at 40000 Hz is 3.08 units; each crossing moves by less than
  // one sample here, so a wave (two crossings) by less than two.
  Chain forced = PrepConvertDecode(dir.path(), "tape.wav", "--threshold 20");
  ASSERT_TRUE(forced.decoded) << forced.prep.out << forced.decode.out;
  Bytes moved = Waves(dir / "out.tap");
  // The lead-out silence at 128 no longer passes the threshold, so the last
  // low half-wave runs on to the end and the odd half-wave after it is gone.
  ASSERT_EQ(moved.size() + 1, by_sox.size()) << "the hysteresis made or lost waves";
  size_t differ = 0;
  int most = 0;
  // The first wave holds the leading silence, the last one the silence after.
  for (size_t i = 1; i + 1 < moved.size(); ++i) {
    const int d = std::abs((unsigned char)moved[i] - (unsigned char)by_sox[i]);
    differ += d != 0;
    most = std::max(most, d);
  }
  EXPECT_LE(most, 6);
  EXPECT_GT(differ, 0u) << "a threshold of 20 moved no crossing: the option did nothing";
  std::cout << "--threshold 20: " << differ << " of " << moved.size()
            << " waves differ from sox's, by at most " << most << " units\n";
}

// ---- Bad input -----------------------------------------------------------------

struct BadCase {
  const char* what;
  std::vector<std::string> args;
  const char* says;
};

TEST(BadInput, OneErrorLineAndNothingWritten) {
  TempDir dir;
  const Bytes wav = [] {
    TempDir d;
    WriteSound(d / "w.wav", Damaged(Clean(44100), {}, 44100, 1), 44100, 1, kWav16);
    return ReadFile(d / "w.wav");
  }();
  WriteFile(dir / "good.wav", wav);
  WriteSound(dir / "silent.wav", std::vector<float>(44100, 0.0f), 44100, 1, kWav16);
  WriteFile(dir / "text.wav", "10 PRINT \"HELLO\"\n20 GOTO 10\n");
  WriteFile(dir / "empty.wav", "");
  WriteFile(dir / "header.wav", wav.substr(0, 30));
  fs::create_directory(dir / "folder.wav");
  ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  WriteFile(dir / "old.voc", "old");
  fs::create_symlink("loop.voc.tmp", dir / "loop.voc");
  const BadCase cases[] = {
      {"no such file", {"missing.wav", "old.voc"}, "cannot open missing.wav"},
      {"not audio", {"text.wav", "old.voc"}, "cannot read text.wav"},
      {"empty", {"empty.wav", "old.voc"}, "empty.wav is empty"},
      {"cut inside the header", {"header.wav", "old.voc"}, "cannot read header.wav"},
      {"a folder", {"folder.wav", "old.voc"}, "folder.wav is a folder"},
      {"a FIFO, refused before it is opened", {"fifo.wav", "old.voc"}, "fifo.wav is not a regular file"},
      {"output is the input", {"good.wav", "good.wav"}, "output file good.wav is the input file"},
      {"output is a link to its temporary file", {"good.wav", "loop.voc"}, "is also the temporary file"},
      {"output is a folder", {"good.wav", "folder.wav"}, "cannot create output file folder.wav (Is a directory)"},
      {"output is standard output", {"good.wav", "/dev/stdout"}, "is also standard output"},
      {"unknown option", {"--fast", "good.wav"}, "unknown option --fast"},
      {"bad channel", {"--channel", "both", "good.wav"}, "--channel is mix, left or right"},
      {"left of a mono file", {"--channel", "left", "good.wav", "old.voc"}, "has one channel"},
      {"threshold out of range", {"--threshold", "200", "good.wav"},
       "--threshold takes a number from 0 to 127, not \"200\""},
      {"speed out of range", {"--speed", "3", "good.wav"}, "--speed takes a number from 0.5 to 2, not \"3\""},
      {"threshold with a unit", {"--threshold", "20%", "good.wav"},
       "--threshold takes a number from 0 to 127, not \"20%\""},
      {"speed not a number", {"--speed", "nan", "good.wav"}, "--speed takes a number from 0.5 to 2, not \"nan\""},
      {"both polarities", {"--invert", "--no-invert", "good.wav"}, "exclude each other"},
      {"three names", {"good.wav", "a.voc", "b.voc"}, "more than two file names"},
      {"no leader to measure", {"--speed", "auto", "silent.wav", "old.voc"}, "--speed auto: no leader"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = kit::Run(kPrep, dir.path(), c.args, {.timeout_s = 30});
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("tapeprep: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "old.voc"), "old");
    EXPECT_FALSE(fs::exists(dir / "old.voc.tmp"));
    EXPECT_FALSE(fs::exists(dir / "loop.voc.tmp"));
    EXPECT_FALSE(fs::exists(dir / "good.voc"));
  }
}

// Cut short inside the samples: the header states more frames than there
// are, which the warning finds by counting, whatever the container, and
// past a chunk of odd length with its pad byte in front of the samples.
TEST(BadInput, CutShortInsideTheSamplesIsConvertedWithAWarning) {
  struct Case {
    const char* name;
    int format;
    bool odd_chunk = false;  // a 3-byte chunk and its pad byte before "data"
  };
  const Case cases[] = {{"cut.wav", kWav16},
                        {"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                        {"odd-chunk.wav", kWav16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteSound(dir / "whole", Damaged(Clean(44100), {}, 44100, 2), 44100, 2, c.format);
    if (c.odd_chunk) {
      Bytes wav = ReadFile(dir / "whole");
      ASSERT_EQ(wav.substr(36, 4), "data");
      wav.insert(36, std::string("JUNK\x03\0\0\0abc\0", 12));
      wav.replace(4, 4, kit::LE((uint32_t)wav.size() - 8, 4));
      WriteFile(dir / "whole", wav);
    }
    const Bytes whole = ReadFile(dir / "whole");
    WriteFile(dir / c.name, whole.substr(0, whole.size() - 44100));  // a quarter second short
    RunResult r = kit::Run(kPrep, dir.path(), {c.name, "cut.voc"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("warning: the file is shorter than its header says (cut short)"), std::string::npos)
        << r.out;
    // The whole file gives no such warning.
    RunResult w = kit::Run(kPrep, dir.path(), {"whole", "whole.voc"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out.find("cut short"), std::string::npos) << w.out;
    Result d = Sh(dir.path(), Q(kVordaxil) + " cut.voc cut.tap && " + Q(kDecode) + " cut.tap cut.prg");
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(ReadFile(dir / "cut.prg"), TestPrg());
  }
}

// A WAV whose data chunk states 4 GB where 2 s follow: counted, not trusted.
TEST(BadInput, AHugeStatedLengthIsACutShortFile) {
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(Clean(44100), {}, 44100, 1), 44100, 1, kWav16);
  Bytes wav = ReadFile(dir / "in.wav");
  ASSERT_EQ(wav.substr(36, 4), "data");
  wav.replace(40, 4, "\xF0\xFF\xFF\xFF");
  WriteFile(dir / "huge.wav", wav);
  RunResult r = kit::Run(kPrep, dir.path(), {"huge.wav", "out.voc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("(cut short)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" -2"), std::string::npos) << "a negative figure: " << r.out;
}

// Float samples far beyond full scale, as a fuzzed or broken file holds
// them: clipped to full scale, so that every figure stays finite. A wave at
// 3e38 and the same wave at 1e30 are the same clipped wave.
TEST(BadInput, FloatsFarBeyondFullScaleAreClipped) {
  TempDir dir;
  std::vector<float> wave = Damaged(Clean(44100), {}, 44100, 1);
  for (double scale : {3e38, 1e30}) {
    std::vector<float> big(wave);
    for (float& v : big) v = (float)(v * scale);
    big[1000] = NAN;
    big[2000] = -INFINITY;
    WriteSound(dir / (scale > 1e31 ? "a.wav" : "b.wav"), big, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  }
  Chain a = PrepConvertDecode(dir.path(), "a.wav", "");
  const Bytes voc = ReadFile(dir / "prep.voc");
  Chain b = PrepConvertDecode(dir.path(), "b.wav", "");
  EXPECT_TRUE(a.decoded) << a.prep.out;
  EXPECT_TRUE(b.decoded) << b.prep.out;
  auto decisions = [](std::string out) { return out.substr(out.find('\n')); };
  EXPECT_EQ(decisions(a.prep.out), decisions(b.prep.out));
  EXPECT_TRUE(voc == ReadFile(dir / "prep.voc"));
  EXPECT_NE(a.prep.out.find("of the samples at full scale: the recording is clipped"), std::string::npos)
      << a.prep.out;
  EXPECT_EQ(a.prep.out.find("nan"), std::string::npos) << a.prep.out;
  EXPECT_EQ(a.prep.out.find("inf"), std::string::npos) << a.prep.out;
}

// The MP3 decoder under the audio library prints warnings of its own: they
// never reach the error stream. A cut MP3 is converted as far as it goes
// with a warning; one cut inside its first frames is called damaged.
TEST(BadInput, TheAudioLibrarysOwnWordsStayOffTheErrorStream) {
  const int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  if (!CanWrite(mp3, 2)) GTEST_SKIP() << "this libsndfile does not write MP3";
  TempDir dir;
  WriteSound(dir / "whole.mp3", Damaged(Clean(44100), {}, 44100, 2), 44100, 2, mp3);
  const Bytes whole = ReadFile(dir / "whole.mp3");
  WriteFile(dir / "cut.mp3", whole.substr(0, whole.size() / 2));
  WriteFile(dir / "stub.mp3", whole.substr(0, 300));
  WriteFile(dir / "old.voc", "old");
  RunResult cut = kit::Run(kPrep, dir.path(), {"cut.mp3", "cut.voc"});
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(cut.err, "");
  EXPECT_NE(cut.out.find("(cut short)"), std::string::npos) << cut.out;
  RunResult stub = kit::Run(kPrep, dir.path(), {"stub.mp3", "old.voc"});
  EXPECT_EQ(stub.status, 1);
  EXPECT_EQ(std::count(stub.err.begin(), stub.err.end(), '\n'), 1) << stub.err;
  EXPECT_EQ(stub.err.rfind("tapeprep: cannot read stub.mp3: it is damaged, cut short, or no recording", 0), 0u)
      << stub.err;
  EXPECT_EQ(stub.err.find("pipe"), std::string::npos) << stub.err;
  EXPECT_EQ(ReadFile(dir / "old.voc"), "old");
}

// The output is replaced whole or not at all.
TEST(Output, AFailedWriteLeavesTheOldOutputAndNoTemporaryFile) {
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(Clean(44100), {}, 44100, 1), 44100, 1, kWav16);
  WriteFile(dir / "out.voc", "old");
  // A file-size limit of 100 KiB, with SIGXFSZ ignored so that the write fails.
  Result r = Sh(dir.path(), "trap '' XFSZ; ulimit -f 100; " + Q(kPrep) + " in.wav out.voc");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("tapeprep: cannot write temporary file out.voc.tmp"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir / "out.voc"), "old");
  EXPECT_FALSE(fs::exists(dir / "out.voc.tmp"));

  // A temporary file that exists is someone else's: left alone, and so is the output.
  WriteFile(dir / "out.voc.tmp", "theirs");
  RunResult busy = kit::Run(kPrep, dir.path(), {"in.wav", "out.voc"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("already exists"), std::string::npos) << busy.err;
  EXPECT_EQ(ReadFile(dir / "out.voc.tmp"), "theirs");
  EXPECT_EQ(ReadFile(dir / "out.voc"), "old");
  fs::remove(dir / "out.voc.tmp");

  // A whole run replaces it, keeping its permission bits.
  fs::permissions(dir / "out.voc", fs::perms(0640));
  RunResult ok = kit::Run(kPrep, dir.path(), {"in.wav", "out.voc"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ReadFile(dir / "out.voc").substr(0, 19), "Creative Voice File");
  EXPECT_EQ(fs::status(dir / "out.voc").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(fs::exists(dir / "out.voc.tmp"));
}

// The VOC file itself: what the converter relies on.
TEST(Output, ExactRateContinuedBlocksAndAHighStart) {
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(Clean(44100), D({{"invert", 1}}), 44100, 2), 44100, 2, kWav16);
  RunResult r = kit::Run(kPrep, dir.path(), {"in.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes v = ReadFile(dir / "in.voc");
  ASSERT_GT(v.size(), 26u + 16);
  const auto le = [&](size_t at, int n) { return kit::ReadLE(v, at, n); };
  ASSERT_EQ(v[26], 9) << "the first block states the exact rate";
  EXPECT_EQ(le(30, 4), 44100u);
  EXPECT_EQ(v[34], 8);   // bits
  EXPECT_EQ(v[35], 1);   // channels
  EXPECT_EQ(le(36, 2), 0u);  // 8-bit unsigned PCM
  EXPECT_EQ((unsigned char)v[42], 128) << "silence first, which counts as high";
  size_t at = 26, samples = 0, blocks = 0;
  while (at < v.size() && v[at] != 0) {
    const uint32_t len = le(at + 1, 3);
    EXPECT_TRUE(v[at] == (blocks == 0 ? 9 : 2)) << "block " << blocks;
    samples += len - (blocks == 0 ? 12 : 0);
    at += 4 + len;
    ++blocks;
  }
  ASSERT_EQ(at + 4, v.size()) << "a terminator ends the file";
  EXPECT_NE(r.out.find(std::to_string(samples) + " samples at 44100 Hz"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in.voc: " + std::to_string(v.size()) + " bytes"), std::string::npos) << r.out;
}

// The filters delay the signal: what they still hold at the end is pushed
// out behind it, so that the output holds the leading silence and then one
// sample for each frame of the recording.
TEST(Output, EveryFrameComesOutThroughTheHumFilter) {
  TempDir dir;
  const std::vector<float> frames = Damaged(Clean(44100), D({{"hum", 0.1}}), 44100, 1);
  WriteSound(dir / "in.wav", frames, 44100, 1, kWav16);
  RunResult r = kit::Run(kPrep, dir.path(), {"in.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("hum and drift: taken out"), std::string::npos) << r.out;
  const size_t lead = 441;  // 10 ms of silence
  EXPECT_NE(r.out.find(" bytes, " + std::to_string(lead + frames.size()) + " samples at 44100 Hz"),
            std::string::npos)
      << r.out;
}

// Printed lines and the error line in one stream: the error line last.
TEST(ErrorLine, ComesAfterWhatWasPrinted) {
  TempDir dir;
  WriteSound(dir / "silent.wav", std::vector<float>(44100, 0.0f), 44100, 1, kWav16);
  RunResult r = kit::Run(kPrep, dir.path(), {"--speed", "auto", "silent.wav"}, {.err_to_out = true});
  EXPECT_EQ(r.status, 1);
  const size_t polarity = r.out.find("  polarity: ");
  const size_t error = r.out.find("tapeprep: --speed auto: no leader");
  ASSERT_NE(polarity, std::string::npos) << r.out;
  ASSERT_NE(error, std::string::npos) << r.out;
  EXPECT_LT(polarity, error) << r.out;
  EXPECT_EQ(r.out.find('\n', error), r.out.size() - 1) << "the error line is not the last:\n" << r.out;
}

// Into a FIFO: the reader gets the whole file, the same bytes as a file's.
TEST(Output, IntoAFifoTheReaderGetsAllOfIt) {
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(Clean(44100), D({{"noise", 0.02}}), 44100, 2), 44100, 2, kWav16);
  RunResult file = kit::Run(kPrep, dir.path(), {"in.wav", "file.voc"});
  ASSERT_EQ(file.status, 0) << file.err;
  ASSERT_EQ(mkfifo((dir / "fifo.voc").c_str(), 0600), 0);
  Bytes got;
  std::thread reader([&] {
    const int fd = open((dir / "fifo.voc").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
    close(fd);
  });
  RunResult fifo = kit::Run(kPrep, dir.path(), {"in.wav", "fifo.voc"});
  reader.join();
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  const Bytes want = ReadFile(dir / "file.voc");
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// ---- One version of the input -----------------------------------------------------

// Runs tapeprep with the fault library preloaded and `faults` set, its
// output lines into files of `dir`. While the run is held (stopped by a
// fault), `held` is called; returns whether it was held, and the run's end.
struct HeldRun {
  bool held = false;
  int status = -1;
  Bytes out, err;
};
HeldRun RunHeld(const fs::path& dir, const std::vector<std::string>& args, const std::string& faults,
                const std::function<void()>& held) {
  HeldRun r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int out = open("held.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open("held.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    setenv("LD_PRELOAD", FAULTSHIM, 1);
    setenv("VORDAXIL_FAULTS", faults.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(kPrep.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kPrep.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, WUNTRACED);
  if (WIFSTOPPED(st)) {
    r.held = true;
    held();
    kill(pid, SIGCONT);
    waitpid(pid, &st, 0);
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadFile(dir / "held.out");
  r.err = ReadFile(dir / "held.err");
  return r;
}

// The recording rewritten in place at its length, held at each look at
// it after it was opened: between two passes, inside one, before the
// output is renamed. Every such run ends in the converter's error and
// leaves the old output; a rewrite that restores the modification time (as
// cp -p and rsync -t do) is caught by the change time. The name turned to
// another file while the open one stays as it was (a link to the latest
// take moved on) is caught by the name's look.
TEST(OneVersion, ARewriteAtTheSameLengthIsCaughtAtEveryStep) {
  const std::string why = kit::FaultsUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(Clean(44100), D({{"noise", 0.02}}), 44100, 2), 44100, 2, kWav16);
  const Bytes original = ReadFile(dir / "in.wav");
  Bytes other = original;
  for (size_t i = 44; i < other.size(); ++i) other[i] = (char)~other[i];
  enum class Change { kRewritten, kMtimeRestored, kLinkMoved };
  for (Change how : {Change::kRewritten, Change::kMtimeRestored, Change::kLinkMoved}) {
    const bool keep_mtime = how == Change::kMtimeRestored;
    const char* said = how == Change::kRewritten ? "rewritten: " : keep_mtime ? "mtime restored: " : "link moved: ";
    int held_runs = 0;
    // The first look is the one that the run takes as its version.
    for (int nth = 2; nth < 40; ++nth) {
      SCOPED_TRACE("held at fstat " + std::to_string(nth) + ", " + said);
      fs::remove(dir / "in.wav");
      if (how == Change::kLinkMoved) {
        WriteFile(dir / "take1.wav", original);
        fs::create_symlink("take1.wav", dir / "in.wav");
      } else {
        WriteFile(dir / "in.wav", original);
      }
      WriteFile(dir / "out.voc", "old");
      const HeldRun r = RunHeld(dir.path(), {"in.wav", "out.voc"}, "fstat:" + std::to_string(nth) + ":SIGSTOP:in.wav",
                                [&] {
                                  if (how == Change::kLinkMoved) {
                                    WriteFile(dir / "take2.wav", other);
                                    fs::create_symlink("take2.wav", dir / "next");
                                    ASSERT_EQ(rename((dir / "next").c_str(), (dir / "in.wav").c_str()), 0);
                                    return;
                                  }
                                  struct stat before;
                                  ASSERT_EQ(stat((dir / "in.wav").c_str(), &before), 0);
                                  const int fd = open((dir / "in.wav").c_str(), O_WRONLY | O_CLOEXEC);
                                  ASSERT_GE(fd, 0);
                                  EXPECT_EQ(pwrite(fd, other.data(), other.size(), 0), (ssize_t)other.size());
                                  if (keep_mtime) {
                                    const struct timespec times[2] = {before.st_atim, before.st_mtim};
                                    EXPECT_EQ(futimens(fd, times), 0);
                                  }
                                  close(fd);
                                });
      if (!r.held) {
        EXPECT_EQ(r.status, 0) << r.err;
        break;
      }
      ++held_runs;
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.err, "tapeprep: input file in.wav changed while it was read\n") << r.out;
      EXPECT_EQ(ReadFile(dir / "out.voc"), "old");
      EXPECT_FALSE(fs::exists(dir / "out.voc.tmp"));
    }
    EXPECT_GE(held_runs, 4) << "fewer looks at the input than passes";
    std::cout << said << held_runs << " held runs, each caught\n";
  }
}

}  // namespace
