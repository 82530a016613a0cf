// The damage table: every kind of damage a real tape and a sound card do,
// and every container and sample type, each through tapeprep -> vordaxil ->
// tapdecode with the program back byte for byte. Seconds of audio per row,
// so only in the plain build.
#include "tapeprep_damage.h"

using namespace tapeprep_test;

namespace {

struct DamageCase {
  const char* name;
  Damage damage;
  int rate = 44100;
  int channels = 2;
  int format = kWav16;
  const char* options = "";   // what it takes to decode
  const char* says = "";      // a decision line that must be printed
  bool default_fails = false; // without `options` it does not decode
  std::array<int, 3> lengths = {48, 66, 86};  // of the tape's short, medium and long waves
  bool restored = false;      // the rate is restored from the leader by default
};

// Fills in what the plain rows need and leaves the rest at the defaults; a special row changes its
// copy afterwards. The texts are kept as pointers, so pass string literals, not temporaries.
DamageCase Row(const char* name, Damage d, const char* says = "") {
  DamageCase c;
  c.name = name;
  c.damage = d;
  c.says = says;
  return c;
}

DamageCase Restored(DamageCase c) {
  c.restored = true;
  return c;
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
      Restored(Row("slow_10", D({{"speed", 0.90}}), "(the leader restored: the tape ran at 0.899 of its speed")),
      Restored(Row("fast_10", D({{"speed", 1.10}}), "(the leader restored: the tape ran at 1.099 of its speed")),
      Row("flutter", D({{"flutter", 0.02}})),
      Row("uneven_halves", D({{"duty", 0.58}})),
      Row("uneven_halves_inverted", D({{"duty", 0.58}, {"invert", 1}}), "polarity: inverted"),
      Row("uneven_halves_inverted_noise", D({{"duty", 0.42}, {"invert", 1}, {"noise", 0.05}}), "polarity: inverted"),
      Row("azimuth", D({{"skew_us", 80}}), "channel: mix"),
      Row("left_only", D({{"channels", Damage::kFirstOnly}}), "channel: left"),
      Row("right_only_noise", D({{"channels", Damage::kSecondOnly}, {"noise", 0.01}}),
          "channel: right"),
      Row("antiphase", D({{"channels", Damage::kAntiphase}}), "channel: left"),
      Row("clipped", D({{"gain", 2.5}}), "warning: "),
  };
  // Further off than a deck runs: the leader may be another format's, so the
  // recorded rate stays unless asked.
  for (double speed : {0.85, 1 / 1.2}) {
    DamageCase slow = Row(speed == 0.85 ? "slow_15" : "slow_20", D({{"speed", speed}}),
                          "(--speed auto: the tape ran at 0.8");
    slow.options = "--speed auto";
    slow.default_fails = true;
    v.push_back(slow);
  }
  // Heavy hiss, the mix no quieter than either channel: the threshold and the
  // low-pass are chosen by the waves they make.
  for (unsigned seed : {1u, 2u, 3u})
    v.push_back(Row(seed == 1 ? "hiss_12db_seed_1" : seed == 2 ? "hiss_12db_seed_2" : "hiss_12db_seed_3",
                    D({{"snr", 12}, {"same_noise", 1}, {"seed", seed}}), "threshold: "));
  v.push_back(Row("hiss_12db_lowpass_2500", D({{"snr", 12}, {"same_noise", 1}, {"lowpass", 2500}})));
  v.push_back(Row("hiss_14db", D({{"snr", 14}, {"same_noise", 1}})));
  v.push_back(Row("hiss_16db", D({{"snr", 16}, {"same_noise", 1}})));
  // Off speed by more than the decoder's windows allow, with wow: restored
  // from the leader without being asked.
  v.push_back(Restored(Row("fast_8_wow", D({{"speed", 1.08}, {"flutter", 0.02}, {"flutter_hz", 1}}),
                           "(the leader restored: the tape ran at 1.0")));
  v.push_back(Restored(Row("slow_8_wow", D({{"speed", 0.92}, {"flutter", 0.02}, {"flutter_hz", 1}}),
                           "(the leader restored: the tape ran at 0.9")));
  // Waves of a deck's own lengths, shorter than the Kernal's.
  DamageCase lengths = Row("waves_43_63_83", {}, "rate: ");
  lengths.lengths = {43, 63, 83};
  v.push_back(lengths);
  DamageCase r48 = Row("rate_48000", {});
  r48.rate = 48000;
  v.push_back(r48);
  DamageCase mono = Row("mono_noise_0_10", D({{"noise", 0.10}}));
  mono.channels = 1;
  v.push_back(mono);
  return v;
}

// GoogleTest finds this by the argument's namespace, so keep it beside the struct; otherwise it
// would print the raw bytes of the row.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamageTable : public testing::TestWithParam<DamageCase> {};

TEST_P(DamageTable, DecodesByteForByte) {
  const DamageCase& c = GetParam();
  TempDir dir;
  const Source& source = c.lengths == std::array<int, 3>{48, 66, 86}
                             ? Clean(44100)
                             : Relengthed(c.lengths[0], c.lengths[1], c.lengths[2]);
  WriteSound(dir / "in.wav", Damaged(source, c.damage, c.rate, c.channels), c.rate, c.channels, c.format);
  if (c.default_fails) {
    Chain plain = PrepConvertDecode(dir.path(), "in.wav", "");
    ASSERT_EQ(plain.prep.status, 0) << plain.prep.out;
    EXPECT_FALSE(plain.decoded) << "decodes without " << c.options << ": the row shows nothing\n"
                                << plain.prep.out;
    EXPECT_NE(plain.prep.out.find("--speed auto would state"), std::string::npos) << plain.prep.out;
    EXPECT_NE(plain.prep.out.find("rate: " + std::to_string(c.rate) + " Hz (as recorded"), std::string::npos)
        << plain.prep.out;
  }
  Chain t = PrepConvertDecode(dir.path(), "in.wav", c.options);
  ASSERT_EQ(t.prep.status, 0) << t.prep.out;
  EXPECT_NE(t.prep.out.find(c.says), std::string::npos) << t.prep.out;
  ASSERT_EQ(t.convert.status, 0) << t.convert.out;
  // The converter reads the file clean: no warning of any kind.
  EXPECT_EQ(t.convert.out.find("Warning"), std::string::npos) << t.convert.out;
  EXPECT_TRUE(t.decoded) << t.prep.out << t.decode.out;
  std::cout << "[ " << c.name << " ]\n" << t.prep.out;
  if (c.restored) {
    // --speed 1 keeps the recorded rate and changes nothing else: the same
    // samples under the rate as recorded.
    Result kept = Sh(dir.path(), Q(kPrep) + " --speed 1 in.wav kept.voc");
    ASSERT_EQ(kept.status, 0) << kept.out;
    EXPECT_NE(kept.out.find("rate: " + std::to_string(c.rate) + " Hz (--speed 1.000"), std::string::npos)
        << kept.out;
    Bytes restored = ReadFile(dir / "prep.voc");
    ASSERT_GT(restored.size(), 34u);
    EXPECT_NE(kit::ReadLE(restored, 30, 4), (uint32_t)c.rate) << "the rate was not restored";
    for (int k = 0; k < 4; ++k) restored[30 + k] = (char)((unsigned)c.rate >> (8 * k));
    EXPECT_TRUE(ReadFile(dir / "kept.voc") == restored) << "--speed 1 changed more than the rate";
  }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores: noise_0_10, not noise_0.10.
INSTANTIATE_TEST_SUITE_P(Tapeprep, DamageTable, testing::ValuesIn(DamageCases()),
                         [](const testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// Every container and sample type, with a little noise and inverted waves so
// that the decisions have something to do.
struct FormatCase {
  // The rows of kFormats are filled by position, so the order of these fields matters.
  const char* name;
  int format;
  int channels = 2;
  int rate = 44100;
};

// At 25000 Hz a sample lasts 1000000 / 25000 = 40 microseconds, a whole number; 44100 Hz would
// give 22.68. A rounded rate would fail the test, which looks for the exact figure.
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
  // Codecs such as FLAC, Vorbis and MP3 depend on how libsndfile was built, so a missing one skips
  // the row before WriteSound() would fail on it.
  if (!CanWrite(c.format, c.channels)) GTEST_SKIP() << "this libsndfile does not write " << c.name;
  TempDir dir;
  const Damage d = D({{"invert", 1}, {"noise", 0.01}});
  // The file has the same name in every format, so its extension does not give the container away.
  WriteSound(dir / "in.snd", Damaged(Clean(44100), d, c.rate, c.channels), c.rate, c.channels, c.format);
  Chain t = PrepConvertDecode(dir.path(), "in.snd", "");
  ASSERT_EQ(t.prep.status, 0) << t.prep.out;
  // Shows that the header was read correctly. The text ends at "channel", so it matches both "1
  // channel" and "2 channels".
  EXPECT_NE(t.prep.out.find(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel"),
            std::string::npos) << t.prep.out;
  EXPECT_NE(t.prep.out.find("polarity: inverted"), std::string::npos) << t.prep.out;
  ASSERT_EQ(t.convert.status, 0) << t.convert.out;
  // The rate must also survive the way through prep.voc, so it is checked again in what the
  // converter read.
  EXPECT_NE(t.convert.out.find("Sampling Rate: " + std::to_string(c.rate) + " Hz"), std::string::npos)
      << t.convert.out;
  EXPECT_EQ(t.convert.out.find("Warning"), std::string::npos) << t.convert.out;
  // The program is compared, not the samples, so lossy formats can pass as well.
  EXPECT_TRUE(t.decoded) << t.prep.out << t.decode.out;
}

INSTANTIATE_TEST_SUITE_P(Tapeprep, Formats, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// Each option overrides its one decision, says so, and the chain shows it
}  // namespace
