// tapeprep tried as a new user would: recordings of random programs with
// random mixes of damage, none of them the damage table's, each made into a
// VOC by tapeprep with its defaults and read back through the converter and
// the decoder. Where the defaults lose a recording, the options a user
// would try next (thresholds, --speed auto) show whether anything could
// have saved it. Not a test: it prints one line per recording and a sum.
//
//   tapeprep_trial [--count 24] [--seed 1000] [--hiss 11] [--tapeprep PATH]...
//
// Each --tapeprep adds a program to compare (the built one by default), so
// that an older build and this one meet the same recordings; --hiss gives
// the lowest signal-to-noise ratio drawn, in dB (up to 20).
#include <cstdio>
#include <cstdlib>

#include "tapeprep_damage.h"

using namespace tapeprep_test;

namespace {

struct Trial {
  Damage d;
  int rate = 44100, channels = 2;
  size_t size = 0;
  unsigned prg_seed = 0;
  std::string what;
};

Trial Draw(std::mt19937& rng, double hiss_from) {
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto chance = [&](double p) { return uni(0, 1) < p; };
  Trial t;
  t.prg_seed = rng();
  t.size = 100 + rng() % 1500;
  t.rate = chance(0.2) ? 48000 : chance(0.1) ? 22050 : 44100;
  t.channels = chance(0.3) ? 1 : 2;
  char b[256];
  std::string w;
  Damage& d = t.d;
  d.seed = rng();
  if (chance(0.3)) {
    d.gain = uni(0.1, 1.3);
    snprintf(b, sizeof b, "gain %.2f ", d.gain);
    w += b;
  }
  if (chance(0.6)) {
    // Against the waves as recorded, at their gain.
    const double snr = uni(hiss_from, 20);
    d.noise = NoiseForSnr(snr) * d.gain;
    d.same_noise = chance(0.5);
    snprintf(b, sizeof b, "hiss %.1f dB%s ", snr, d.same_noise ? " alike" : "");
    w += b;
  }
  if (chance(0.3)) {
    d.lowpass = uni(2200, 4500);
    snprintf(b, sizeof b, "low-pass %.0f Hz ", d.lowpass);
    w += b;
  }
  if (chance(0.5)) {
    d.speed = uni(0.88, 1.12);
    snprintf(b, sizeof b, "speed %.3f ", d.speed);
    w += b;
  }
  if (chance(0.4)) {
    d.flutter = uni(0.003, 0.02);
    d.flutter_hz = uni(0.5, 6);
    snprintf(b, sizeof b, "wow %.1f %% at %.1f Hz ", 100 * d.flutter, d.flutter_hz);
    w += b;
  }
  if (chance(0.2)) {
    d.hum = uni(0.02, 0.2);
    snprintf(b, sizeof b, "hum %.2f ", d.hum);
    w += b;
  }
  if (chance(0.2)) {
    d.dc = uni(-0.1, 0.1);
    snprintf(b, sizeof b, "dc %.2f ", d.dc);
    w += b;
  }
  if (chance(0.3)) {
    d.invert = true;
    w += "inverted ";
  }
  if (chance(0.2)) {
    d.duty = uni(0.42, 0.58);
    snprintf(b, sizeof b, "duty %.2f ", d.duty);
    w += b;
  }
  snprintf(b, sizeof b, "%d Hz %s, %zu bytes", t.rate, t.channels == 1 ? "mono" : "stereo", t.size);
  t.what = w + b;
  return t;
}

bool Decodes(const fs::path& dir, const std::string& prep, const std::string& options, const Bytes& prg) {
  fs::remove(dir / "out.prg");
  Result r = Sh(dir, Q(prep) + " " + options + " in.wav prep.voc && " + Q(kVordaxil) + " prep.voc out.tap && " +
                         Q(kDecode) + " out.tap out.prg");
  return r.status == 0 && fs::exists(dir / "out.prg") && ReadFile(dir / "out.prg") == prg;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 24;
  unsigned seed = 1000;
  double hiss_from = 11;
  std::vector<std::string> preps;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--count") count = atoi(argv[i + 1]);
    else if (a == "--seed") seed = (unsigned)strtoul(argv[i + 1], nullptr, 0);
    else if (a == "--tapeprep") preps.push_back(argv[i + 1]);
    else if (a == "--hiss") hiss_from = atof(argv[i + 1]);
    else {
      fprintf(stderr, "tapeprep_trial: unknown option %s\n", a.c_str());
      return 1;
    }
  }
  if (preps.empty()) preps.push_back(kPrep);
  std::mt19937 rng(seed);
  std::vector<int> decoded(preps.size(), 0);
  int savable = 0;
  for (int n = 0; n < count; ++n) {
    const Trial t = Draw(rng, hiss_from);
    TempDir dir;
    const Bytes prg = RandomPrg(t.size, t.prg_seed);
    WriteFile(dir / "in.prg", prg);
    Result s = Sh(dir.path(), Q(kSynth) + " in.prg --wav clean.wav --lead-in 0.3");
    if (s.status != 0) {
      fprintf(stderr, "tapesynth failed: %s\n", s.out.c_str());
      return 1;
    }
    const Bytes wav = ReadFile(dir / "clean.wav");
    Source src;
    src.rate = 44100;
    for (size_t i = 44; i < wav.size(); ++i) src.x.push_back(((unsigned char)wav[i] - 128) / 128.0f);
    WriteSound(dir / "in.wav", Damaged(src, t.d, t.rate, t.channels), t.rate, t.channels, kWav16);
    std::string line;
    bool any = false;
    for (size_t k = 0; k < preps.size(); ++k) {
      const bool ok = Decodes(dir.path(), preps[k], "", prg);
      decoded[k] += ok;
      any |= ok;
      line += ok ? " yes" : "  no";
    }
    // What a user tries next, with the last program given.
    std::string saved_by;
    if (!any) {
      for (const char* o : {"--speed auto", "--threshold 5", "--threshold 10", "--threshold 15", "--threshold 20",
                            "--threshold 30", "--no-filter"})
        if (Decodes(dir.path(), preps.back(), o, prg)) {
          saved_by = o;
          break;
        }
      savable += !saved_by.empty();
    }
    printf("%2d:%s  %s%s\n", n + 1, line.c_str(), t.what.c_str(),
           any ? "" : saved_by.empty() ? "  (nothing tried saves it)" : ("  (saved by " + saved_by + ")").c_str());
    fflush(stdout);
  }
  for (size_t k = 0; k < preps.size(); ++k)
    printf("%s: %d of %d decode with the defaults\n", preps[k].c_str(), decoded[k], count);
  printf("lost by all, saved by an option: %d\n", savable);
  return 0;
}
