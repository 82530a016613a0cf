// tapeprep between a sound card's recording and the converter: recordings
// made by the tape synthesizer, damaged here the way real tapes and cards
// damage them, written in every format and sample type through libsndfile,
// then tapeprep -> vordaxil -> tapdecode must give the program back byte for
// byte. Plus what must stay as it is, and bad input.
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <mutex>

#include "tapetest.h"

using namespace tapetest;

namespace {

const std::string kPrep = TAPEPREP;

// ---- The damage ------------------------------------------------------------

struct Damage {
  double gain = 1;       // of the synthesizer's level-100 waves
  double noise = 0;      // Gaussian noise, RMS as a part of full scale, each channel its own
  bool same_noise = false;  // the same noise in every channel
  double hum = 0;        // 50 Hz hum, peak as a part of full scale
  double lowpass = 0;    // Hz, two poles (Butterworth); 0 none
  double dc = 0;         // offset, part of full scale
  bool invert = false;
  double speed = 1;      // the tape ran at this part of its speed
  double flutter = 0;    // peak deviation of the speed, at 4 Hz
  double skew_us = 0;    // the second channel later by this much (azimuth)
  double muted = 0;      // seconds of digital silence (exact zeros) before the tape
  enum Channels { kSame, kFirstOnly, kSecondOnly, kAntiphase } channels = kSame;
};

// The clean recording: the synthesizer's half-sine waves at 8 bits.
struct Source {
  std::vector<float> x;  // -1 to 1
  int rate = 0;
};

constexpr unsigned kSeed = 21;

const Bytes& TestPrg() {
  static const Bytes prg = RandomPrg(64, kSeed);
  return prg;
}

// One clean recording per rate, made once.
const Source& Clean(int rate) {
  static std::mutex m;
  static std::map<int, Source> made;
  std::lock_guard<std::mutex> lock(m);
  auto it = made.find(rate);
  if (it != made.end()) return it->second;
  TempDir dir;
  WriteFile(dir / "in.prg", TestPrg());
  Result r = Sh(dir.path(), Q(kSynth) + " in.prg --wav clean.wav --lead-in 0.2 --rate " +
                                std::to_string(rate));
  EXPECT_EQ(r.status, 0) << r.out;
  const Bytes wav = ReadFile(dir / "clean.wav");
  Source s;
  s.rate = rate;
  for (size_t i = 44; i < wav.size(); ++i) s.x.push_back(((unsigned char)wav[i] - 128) / 128.0f);
  return made[rate] = s;
}

// Gaussian numbers from mt19937 (whose sequence the C++ standard fixes) by
// Box and Muller, so that a seed gives the same noise everywhere.
class Gauss {
 public:
  explicit Gauss(unsigned seed) : rng_(seed) {}
  double Next() {
    const double u = (rng_() + 1.0) / 4294967297.0, v = rng_() / 4294967296.0;
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
  }

 private:
  std::mt19937 rng_;
};

// A two-pole Butterworth low-pass (the bilinear transform).
class LowPass {
 public:
  LowPass(double hz, int rate) {
    const double k = std::tan(M_PI * hz / rate), n = 1 / (1 + std::sqrt(2.0) * k + k * k);
    b0_ = k * k * n, b1_ = 2 * b0_, b2_ = b0_;
    a1_ = 2 * (k * k - 1) * n, a2_ = (1 - std::sqrt(2.0) * k + k * k) * n;
  }
  double Next(double x) {
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_, x1_ = x, y2_ = y1_, y1_ = y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_, x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// The clean source at tape time t (seconds), linearly interpolated.
double At(const Source& s, double t) {
  const double p = t * s.rate;
  if (p < 0) return 0;
  const size_t i = (size_t)p;
  if (i + 1 >= s.x.size()) return 0;
  return s.x[i] + (s.x[i + 1] - s.x[i]) * (p - (double)i);
}

// The damaged recording as interleaved frames at `rate`.
std::vector<float> Damaged(const Source& src, const Damage& d, int rate, int channels) {
  std::vector<float> out((size_t)(d.muted * rate) * channels, 0.0f);
  Gauss g(kSeed);
  std::vector<LowPass> lp(channels, LowPass(d.lowpass > 0 ? d.lowpass : 1, rate));
  const double length = (double)src.x.size() / src.rate;
  double tape = 0;  // tape time of the frame
  for (size_t n = 0; tape < length; ++n) {
    const double t = (double)n / rate;
    double same = d.same_noise ? g.Next() : 0;
    for (int c = 0; c < channels; ++c) {
      double v = At(src, tape - (c == 1 ? d.skew_us * 1e-6 : 0)) * d.gain;
      if (channels > 1) {
        if (d.channels == Damage::kFirstOnly && c != 0) v = 0;
        if (d.channels == Damage::kSecondOnly && c == 0) v = 0;
        if (d.channels == Damage::kAntiphase && c == 1) v = -v;
      }
      if (d.lowpass > 0) v = lp[c].Next(v);
      if (d.invert) v = -v;
      v += d.dc + d.hum * std::sin(2 * M_PI * 50 * t);
      if (d.noise > 0) v += d.noise * (d.same_noise ? same : g.Next());
      out.push_back((float)std::clamp(v, -1.0, 1.0));
    }
    tape += d.speed * (1 + d.flutter * std::sin(2 * M_PI * 4 * t)) / rate;
  }
  return out;
}

void WriteSound(const fs::path& path, const std::vector<float>& frames, int rate, int channels,
                int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  // Full scale stays full scale in integer files instead of wrapping.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t n = (sf_count_t)(frames.size() / channels);
  EXPECT_EQ(sf_writef_float(f, frames.data(), n), n);
  sf_close(f);
}

bool CanWrite(int format, int channels) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = channels;
  info.format = format;
  return sf_format_check(&info) != 0;
}

// ---- The chain -------------------------------------------------------------

struct Chain {
  Result prep, convert, decode;
  bool decoded = false;
};

Chain PrepConvertDecode(const fs::path& dir, const std::string& in, const std::string& options) {
  Chain c;
  c.prep = Sh(dir, Q(kPrep) + " " + options + " " + Q(in) + " prep.voc");
  if (c.prep.status != 0) return c;
  c.convert = Sh(dir, Q(kVordaxil) + " prep.voc out.tap");
  if (c.convert.status != 0) return c;
  c.decode = Sh(dir, Q(kDecode) + " out.tap out.prg");
  c.decoded = c.decode.status == 0 && fs::exists(dir / "out.prg") &&
              ReadFile(dir / "out.prg") == TestPrg();
  return c;
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

struct DamageCase {
  const char* name;
  Damage damage;
  int rate = 44100;
  int channels = 2;
  int format = kWav16;
  const char* options = "";   // what it takes to decode
  const char* says = "";      // a decision line that must be printed
  bool default_fails = false; // without `options` it does not decode
};

DamageCase Row(const char* name, Damage d, const char* says = "") {
  DamageCase c;
  c.name = name;
  c.damage = d;
  c.says = says;
  return c;
}

Damage D(std::initializer_list<std::pair<const char*, double>> fields) {
  Damage d;
  for (const auto& [k, v] : fields) {
    const std::string f = k;
    if (f == "gain") d.gain = v;
    else if (f == "noise") d.noise = v;
    else if (f == "same_noise") d.same_noise = v != 0;
    else if (f == "hum") d.hum = v;
    else if (f == "lowpass") d.lowpass = v;
    else if (f == "dc") d.dc = v;
    else if (f == "invert") d.invert = v != 0;
    else if (f == "speed") d.speed = v;
    else if (f == "flutter") d.flutter = v;
    else if (f == "skew_us") d.skew_us = v;
    else if (f == "muted") d.muted = v;
    else if (f == "channels") d.channels = (Damage::Channels)(int)v;
    else ADD_FAILURE() << "no damage " << f;
  }
  return d;
}

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> v = {
      Row("clean", {}, "channel: mix"),
      Row("noise_0_10", D({{"noise", 0.10}, {"same_noise", 1}}), "threshold:"),
      Row("noise_0_10_each_channel", D({{"noise", 0.10}})),
      Row("quiet_and_a_little_noise", D({{"gain", 0.05}, {"noise", 0.004}, {"same_noise", 1}})),
      Row("quiet", D({{"gain", 0.01}})),
      Row("hum", D({{"hum", 0.25}}), "hum and drift: taken out"),
      Row("hum_and_hiss", D({{"hum", 0.15}, {"noise", 0.03}}), "hum and drift: taken out"),
      Row("muted_then_hiss", D({{"muted", 1}, {"noise", 0.05}, {"same_noise", 1}}), "threshold: 2"),
      Row("lowpass_3000", D({{"lowpass", 3000}})),
      Row("lowpass_2000_noise", D({{"lowpass", 2000}, {"noise", 0.02}})),
      Row("dc_up", D({{"dc", 0.15}}), "dc offset: 19.2"),
      Row("dc_down", D({{"dc", -0.15}}), "dc offset: -19.2"),
      Row("inverted", D({{"invert", 1}}), "polarity: inverted"),
      Row("inverted_noise_dc", D({{"invert", 1}, {"noise", 0.05}, {"dc", -0.05}}),
          "polarity: inverted"),
      Row("fast_3", D({{"speed", 1.03}})),
      Row("slow_3", D({{"speed", 0.97}})),
      Row("slow_10", D({{"speed", 0.90}}), "warning: the leader's waves are 11.2 % off"),
      Row("flutter", D({{"flutter", 0.02}})),
      Row("azimuth", D({{"skew_us", 80}}), "channel: mix"),
      Row("left_only", D({{"channels", Damage::kFirstOnly}}), "channel: left"),
      Row("right_only_noise", D({{"channels", Damage::kSecondOnly}, {"noise", 0.01}}),
          "channel: right"),
      Row("antiphase", D({{"channels", Damage::kAntiphase}}), "channel: left"),
      Row("clipped", D({{"gain", 2.5}}), "warning: "),
  };
  // Beyond what the decoder tolerates: it takes the leader's length.
  for (double speed : {1.10, 0.85}) {
    DamageCase c = Row(speed > 1 ? "fast_10" : "slow_15", D({{"speed", speed}}), "rate: ");
    c.options = "--speed auto";
    c.default_fails = true;
    v.push_back(c);
  }
  DamageCase r48 = Row("rate_48000", {});
  r48.rate = 48000;
  v.push_back(r48);
  DamageCase mono = Row("mono_noise_0_10", D({{"noise", 0.10}}));
  mono.channels = 1;
  v.push_back(mono);
  return v;
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamageTable : public testing::TestWithParam<DamageCase> {};

TEST_P(DamageTable, DecodesByteForByte) {
  const DamageCase& c = GetParam();
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(Clean(44100), c.damage, c.rate, c.channels), c.rate, c.channels,
             c.format);
  if (c.default_fails) {
    Chain plain = PrepConvertDecode(dir.path(), "in.wav", "");
    ASSERT_EQ(plain.prep.status, 0) << plain.prep.out;
    EXPECT_FALSE(plain.decoded) << "decodes without " << c.options << ": the row shows nothing\n"
                                << plain.prep.out;
    EXPECT_NE(plain.prep.out.find("try --speed auto"), std::string::npos) << plain.prep.out;
  }
  Chain t = PrepConvertDecode(dir.path(), "in.wav", c.options);
  ASSERT_EQ(t.prep.status, 0) << t.prep.out;
  EXPECT_NE(t.prep.out.find(c.says), std::string::npos) << t.prep.out;
  ASSERT_EQ(t.convert.status, 0) << t.convert.out;
  // The converter reads the file clean: no warning of any kind.
  EXPECT_EQ(t.convert.out.find("Warning"), std::string::npos) << t.convert.out;
  EXPECT_TRUE(t.decoded) << t.prep.out << t.decode.out;
  std::cout << "[ " << c.name << " ]\n" << t.prep.out;
}

INSTANTIATE_TEST_SUITE_P(Tapeprep, DamageTable, testing::ValuesIn(DamageCases()),
                         [](const testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// Every container and sample type, with a little noise and inverted waves so
// that the decisions have something to do.
struct FormatCase {
  const char* name;
  int format;
  int channels = 2;
  int rate = 44100;
};

const FormatCase kFormats[] = {
    {"wav_u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
    {"wav_16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"wav_24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    {"wav_32", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
    {"wav_float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    {"wav_double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
    {"wav_16_mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
    {"wav_16_three_channels", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3},
    {"wav_16_22050", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050},
    {"wav_16_96000", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 96000},
    {"wavex_16", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
    {"rf64_16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
    {"w64_16", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
    {"aiff_16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"aiff_s8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
    {"flac_16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"flac_24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    {"ogg_vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    {"voc_u8", SF_FORMAT_VOC | SF_FORMAT_PCM_U8, 2, 25000},  // a rate that a time constant states exactly
    {"voc_16", SF_FORMAT_VOC | SF_FORMAT_PCM_16, 2, 25000},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, DecodeByteForByte) {
  const FormatCase& c = GetParam();
  if (!CanWrite(c.format, c.channels)) GTEST_SKIP() << "this libsndfile does not write " << c.name;
  TempDir dir;
  const Damage d = D({{"invert", 1}, {"noise", 0.01}});
  WriteSound(dir / "in.snd", Damaged(Clean(44100), d, c.rate, c.channels), c.rate, c.channels, c.format);
  Chain t = PrepConvertDecode(dir.path(), "in.snd", "");
  ASSERT_EQ(t.prep.status, 0) << t.prep.out;
  EXPECT_NE(t.prep.out.find(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel"),
            std::string::npos) << t.prep.out;
  EXPECT_NE(t.prep.out.find("polarity: inverted"), std::string::npos) << t.prep.out;
  ASSERT_EQ(t.convert.status, 0) << t.convert.out;
  EXPECT_NE(t.convert.out.find("Sampling Rate: " + std::to_string(c.rate) + " Hz"), std::string::npos)
      << t.convert.out;
  EXPECT_EQ(t.convert.out.find("Warning"), std::string::npos) << t.convert.out;
  EXPECT_TRUE(t.decoded) << t.prep.out << t.decode.out;
}

INSTANTIATE_TEST_SUITE_P(Tapeprep, Formats, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// Each option overrides its one decision, says so, and the chain shows it
// took effect.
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
      {"--no-filter", D({{"dc", -0.15}}), "dc offset: none removed (--no-filter; measured -19.20", false},
      {"--threshold 30", D({{"noise", 0.10}, {"same_noise", 1}}), "threshold: 30.00 (as asked", true},
      {"--speed 1.1", D({{"speed", 1.10}}), "rate: 40091 Hz (--speed 1.100", true},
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
      {"off speed", D({{"speed", 1.10}}), 44100, "off their nominal length: if the tape uses the standard "
                                                 "leader, try --speed auto"},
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

}  // namespace

namespace {

// ---- What must stay as it is -------------------------------------------------

// The TAP's bytes after its 20-byte header.
Bytes Waves(const fs::path& tap) { return ReadFile(tap).substr(20); }

// A clean 8-bit mono recording at a rate that sox's type-1 block states
// exactly (40000 Hz: time constant 231): tapeprep gives the TAP that sox's
// plain conversion gives, and with a threshold forced on it the waves move
// only by the samples the hysteresis moves each crossing by.
TEST(StaysAsItIs, CleanRecordingGivesTheSameTapAsSox) {
  if (!Have("sox")) GTEST_SKIP() << "sox is not installed";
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
  WriteFile(dir / "text.wav", "10 PRINT \"HELLO\"\n20 GOTO 10\n");
  WriteFile(dir / "empty.wav", "");
  WriteFile(dir / "header.wav", wav.substr(0, 30));
  fs::create_directory(dir / "folder.wav");
  ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  WriteFile(dir / "old.voc", "old");
  const BadCase cases[] = {
      {"no such file", {"missing.wav", "old.voc"}, "cannot open missing.wav"},
      {"not audio", {"text.wav", "old.voc"}, "cannot read text.wav"},
      {"empty", {"empty.wav", "old.voc"}, "empty.wav is empty"},
      {"cut inside the header", {"header.wav", "old.voc"}, "cannot read header.wav"},
      {"a folder", {"folder.wav", "old.voc"}, "folder.wav is a folder"},
      {"a FIFO, refused before it is opened", {"fifo.wav", "old.voc"}, "fifo.wav is not a regular file"},
      {"output is the input", {"good.wav", "good.wav"}, "output file good.wav is the input file"},
      {"output is the temporary file", {"good.wav", "old.TMP"}, "is also the temporary file name"},
      {"output is a folder", {"good.wav", "folder.wav"}, "cannot create output file folder.wav (Is a directory)"},
      {"output is standard output", {"good.wav", "/dev/stdout"}, "is also standard output"},
      {"unknown option", {"--fast", "good.wav"}, "unknown option --fast"},
      {"bad channel", {"--channel", "both", "good.wav"}, "--channel is mix, left or right"},
      {"left of a mono file", {"--channel", "left", "good.wav", "old.voc"}, "has one channel"},
      {"threshold out of range", {"--threshold", "200", "good.wav"}, "--threshold takes a number"},
      {"speed out of range", {"--speed", "3", "good.wav"}, "--speed takes a number"},
      {"both polarities", {"--invert", "--no-invert", "good.wav"}, "exclude each other"},
      {"three names", {"good.wav", "a.voc", "b.voc"}, "more than two file names"},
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
    EXPECT_FALSE(fs::exists(dir / "old.TMP"));
    EXPECT_FALSE(fs::exists(dir / "good.voc"));
  }
}

TEST(BadInput, CutShortInsideTheSamplesIsConvertedWithAWarning) {
  TempDir dir;
  WriteSound(dir / "whole.wav", Damaged(Clean(44100), {}, 44100, 2), 44100, 2, kWav16);
  const Bytes whole = ReadFile(dir / "whole.wav");
  WriteFile(dir / "cut.wav", whole.substr(0, whole.size() - 44100));  // a quarter second short
  RunResult r = kit::Run(kPrep, dir.path(), {"cut.wav"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(cut short)"), std::string::npos) << r.out;
  Result c = Sh(dir.path(), Q(kVordaxil) + " cut.voc && " + Q(kDecode) + " cut.TAP cut.prg");
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(ReadFile(dir / "cut.prg"), TestPrg());
}

// The output is replaced whole or not at all.
TEST(Output, AFailedWriteLeavesTheOldOutputAndNoTemporaryFile) {
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(Clean(44100), {}, 44100, 1), 44100, 1, kWav16);
  WriteFile(dir / "out.voc", "old");
  // A file-size limit of 100 KiB, with SIGXFSZ ignored so that the write fails.
  Result r = Sh(dir.path(), "trap '' XFSZ; ulimit -f 100; " + Q(kPrep) + " in.wav out.voc");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("tapeprep: cannot write temporary file out.TMP"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir / "out.voc"), "old");
  EXPECT_FALSE(fs::exists(dir / "out.TMP"));

  // A temporary file that exists is someone else's: left alone, and so is the output.
  WriteFile(dir / "out.TMP", "theirs");
  RunResult busy = kit::Run(kPrep, dir.path(), {"in.wav", "out.voc"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("already exists"), std::string::npos) << busy.err;
  EXPECT_EQ(ReadFile(dir / "out.TMP"), "theirs");
  EXPECT_EQ(ReadFile(dir / "out.voc"), "old");
  fs::remove(dir / "out.TMP");

  // A whole run replaces it, keeping its permission bits.
  fs::permissions(dir / "out.voc", fs::perms(0640));
  RunResult ok = kit::Run(kPrep, dir.path(), {"in.wav", "out.voc"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ReadFile(dir / "out.voc").substr(0, 19), "Creative Voice File");
  EXPECT_EQ(fs::status(dir / "out.voc").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(fs::exists(dir / "out.TMP"));
}

// The VOC file itself: what the converter relies on.
TEST(Output, ExactRateContinuedBlocksAndAHighStart) {
  TempDir dir;
  WriteSound(dir / "in.wav", Damaged(Clean(44100), D({{"invert", 1}}), 44100, 2), 44100, 2, kWav16);
  RunResult r = kit::Run(kPrep, dir.path(), {"in.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes v = ReadFile(dir / "in.voc");
  ASSERT_GT(v.size(), 26u + 16);
  const auto le = [&](size_t at, int n) {
    uint32_t x = 0;
    for (int i = n - 1; i >= 0; --i) x = x << 8 | (unsigned char)v[at + i];
    return x;
  };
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

}  // namespace
