// tapeprep's command line and its run: the passes in order, each decision
// printed with its figures and its reason (tapeprep.h tells the whole).
#include <sndfile.h>
#include <fcntl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cli.h"
#include "filename.h"  // ChangeFileExtension: one rule for file names across the project
#include "output.h"
#include "quotename.h"
#include "replace.h"
#include "tapeprep.h"

namespace tapeprep {
namespace {

// ParseArgs prints this on stdout for --help, and on stderr with exit status 1 when no file name
// is given. The ranges named here are repeated as the bounds ParseArgs passes to cli::ParseReal,
// so the two must change together.
const char kUsage[] =
    "Usage: tapeprep [options] IN [OUT.VOC]\n"
    "Makes a recording of a C64 cassette (WAV, RF64, W64, AIFF, FLAC, Ogg, MP3,\n"
    "VOC ...: any format libsndfile reads) into an 8-bit unsigned mono VOC file\n"
    "for vordaxil.\n"
    "OUT.VOC defaults to IN with the extension voc. Every choice is made from the\n"
    "recording and printed; each option overrides one of them:\n"
    "  --channel C      mix, left or right (default: the mix, or the better channel\n"
    "                   where the mix is weaker)\n"
    "  --invert         turn the signal upside down\n"
    "  --no-invert      keep the signal as recorded\n"
    "  --threshold N    hysteresis in 8-bit steps, 0 to 127, and no low-pass\n"
    "                   (default: of the candidates tried on the leader and the\n"
    "                   first seconds of data, with and without a low-pass, the one\n"
    "                   whose waves look most like a tape's)\n"
    "  --no-filter      no hysteresis, no filter and no offset removed: the plain\n"
    "                   mid-line, as the converter would see the samples\n"
    "  --speed FACTOR   the tape ran at FACTOR times its nominal speed, 0.5 to 2:\n"
    "                   the stated rate is the recording's divided by FACTOR;\n"
    "                   --speed 1 keeps the recorded rate (default: where the\n"
    "                   standard leader is 3 % to 15 % off its length, the rate\n"
    "                   that restores it)\n"
    "  --speed auto     state the rate that restores the leader, however far off\n"
    "  --help           this text\n"
    "  --version        the version\n";

constexpr double kMaxRate = 268435455;  // what a VOC type-9 block and the converter take
// The stretch the candidates are tried on: the leader and the first seconds
// of data, and longer where the polarity does not show by then.
constexpr double kTrialSeconds = 30, kTrialMostSeconds = 300;

// File names are collected in the loop and judged after it, so options may stand before, between
// or after them, and a conflict is found whatever the order. Where --channel, --threshold or
// --speed is given twice, the last one wins.
Options ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> files;
  bool polarity_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i past the value so that the loop does not read it as an argument of its own. Whatever
    // follows is taken, even an option: "--channel --invert" ends as a bad channel name.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) cli::Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--version") {
      printf("tapeprep (vordaxil) %s\n", VORDAXIL_VERSION);
      exit(0);
    } else if (a == "--channel") {
      const std::string c = value();
      if (c == "mix") o.channel = Channel::kMix;
      else if (c == "left") o.channel = Channel::kLeft;
      else if (c == "right") o.channel = Channel::kRight;
      else cli::Die("--channel is mix, left or right, not \"" + c + "\"");
    } else if (a == "--invert" || a == "--no-invert") {
      const Polarity p = a == "--invert" ? Polarity::kInvert : Polarity::kKeep;
      // polarity_given is needed because the starting kAuto differs from both values: without it
      // the first --invert would count as a conflict. Repeating the same option is accepted.
      if (polarity_given && p != o.polarity) cli::Die("--invert and --no-invert exclude each other");
      o.polarity = p;
      polarity_given = true;
    } else if (a == "--threshold") {
      o.threshold = cli::ParseReal(a, value(), 0, 127);
    } else if (a == "--no-filter") {
      o.no_filter = true;
    } else if (a == "--speed") {
      const std::string s = value();
      // Both fields are set each time, so a later --speed 1 also cancels an earlier --speed auto.
      // With auto the speed is 0, as it is by default, and only speed_auto tells the two cases
      // apart.
      o.speed_auto = s == "auto";
      o.speed = o.speed_auto ? 0 : cli::ParseReal(a, s.c_str(), 0.5, 2);
    } else if (a == "--") {
      // The rest are file names even with a leading dash, and the outer loop then finds i at argc
      // and ends.
      for (++i; i < argc; ++i) files.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      cli::Die("unknown option " + QuoteName(a) + " (see --help)");
    } else {
      // A lone "-" arrives here too, since the option test wants more than one character.
      files.push_back(a);
    }
  }
  if (files.empty()) {
    fputs(kUsage, stderr);
    exit(1);
  }
  if (files.size() > 2) cli::Die("more than two file names given (see --help)");
  // A threshold of 0 or more means the option was given: the default is -1 and the parser is given
  // 0 as its lower bound.
  if (o.no_filter && o.threshold >= 0) cli::Die("--no-filter and --threshold exclude each other");
  o.in = files[0];
  if (files.size() == 2) {
    o.out = files[1];
  } else {
    o.out = o.in;
    ChangeFileExtension(o.out, "voc");
  }
  return o;
}

// What the survey says of the chosen signal, in steps.
Floor FloorOf(const Survey& s, int rate) {
  Floor f;
  const double level = Level(s);
  // The histograms hold float samples, so the limit stays in that scale and only results are
  // multiplied by kSteps. A level of 0.2 gives 25.6 steps, and stretches below 0.05, or 6.4 steps,
  // count as quiet.
  const double quiet = 0.25 * level;  // a stretch quieter than this is no wave
  f.level = level * kSteps;
  f.hiss = s.rms.Count(quiet, false);
  // A limit of 0 with zeros let in leaves just the stretches of exact silence, which the quiet
  // figures leave out.
  f.still = s.rms.Count(0, true);
  f.quiet_mean = s.rms.Mean(quiet, false) * kSteps;
  // The lower quartile, so that quiet stretches holding a remnant of a wave do not raise the noise
  // figure.
  f.quiet_noise = s.rms.Quantile(0.25, quiet, false) * kSteps;
  f.quiet_fine = s.rms.Curvature(quiet, false) * kSteps;
  f.still_mean = s.rms.Mean(0, true) * kSteps;
  f.mean = (s.n ? s.sum / (double)s.n : 0) * kSteps;
  f.fine = s.curvature.Quantile(0.5) * kSteps;
  // 10 ms need not be a whole number of frames (110.25 at 11025 Hz), so the length is worked back
  // from the frame count.
  f.stretch_s = (double)StretchFrames(rate) / rate;
  return f;
}

std::string CandidateText(const Candidate& c, const Shape& s) {
  return (c.lowpass ? "low-pass " : "") + Fixed(c.threshold, 2) + " " + Fixed(100 * s.clear) + " %";
}

// sig is filled in step by step, and the order matters: channel, hum and offset must be set before
// the trial, the low-pass comes from the candidate the trial favours, and the polarity from that
// candidate's pairings. WriteVoc then filters and slices by the finished sig.
int Run(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  const Input in(o.in);
  // Constructed ahead of the survey, so an unusable output name ends the run before the long read.
  Output out(o.out, o.in);
  const std::string name = QuoteName(o.in);
  const int ch = in.channels(), rate = in.samplerate();
  if (ch == 1 && (o.channel == Channel::kLeft || o.channel == Channel::kRight))
    cli::Die("--channel " + std::string(o.channel == Channel::kLeft ? "left" : "right") + ": " + name +
             " has one channel");
  printf("tapeprep: %s: %s, %s, %d Hz, %d channel%s, %s\n", name.c_str(),
         FormatName(in.format() & SF_FORMAT_TYPEMASK).c_str(),
         FormatName(in.format() & SF_FORMAT_SUBMASK).c_str(), rate, ch, ch == 1 ? "" : "s",
         Seconds((double)in.frames() / rate).c_str());

  // 1. Survey.
  const Surveys all = SurveyAll(in);
  in.CheckUnchanged();
  if (all.frames < in.stated() || all.damaged)
    printf("  warning: the file is %s (cut short): what there is is converted\n",
           all.frames < in.stated() ? "shorter than its header says" : "damaged near its end");
  const std::string said = LibrarySaid();
  if (!said.empty()) printf("  warning: the decoder reports damage in the file: %s\n", said.c_str());

  // Indexes all.s, where the mix comes first: 0 mix, 1 left, 2 right. A mono file keeps 0.
  int pick = 0;
  if (ch > 1) {
    const double lm = Level(all.s[0]), ll = Level(all.s[1]), lr = Level(all.s[2]);
    const ChannelChoice c = ChooseChannel(o.channel, lm, ll, lr);
    pick = c.pick;
    printf("  channel: %s (%s; waves RMS: mix %s, left %s, right %s)\n",
           pick == 0 ? "mix" : pick == 1 ? "left" : "right", c.reason.c_str(), Fixed(lm * kSteps).c_str(),
           Fixed(ll * kSteps).c_str(), Fixed(lr * kSteps).c_str());
  }
  const Survey& s = all.s[(size_t)pick];
  Signal sig;
  // Signal counts channels without the mix, so pick 0 becomes -1 (the mix), 1 becomes 0 and 2
  // becomes 1. A mono file reads its channel 0 directly.
  sig.channel = ch == 1 ? 0 : pick - 1;
  const Floor floor = FloorOf(s, rate);
  const double drift = s.Drift() * kSteps;
  // Decided before the offset and noise, because that choice depends on whether the hum filter
  // runs.
  const HumChoice hum = ChooseHum(drift, floor.level, o.no_filter);
  sig.hum = hum.on;
  const OffsetAndNoise on = ChooseOffsetAndNoise(floor, hum.on);
  sig.dc = o.no_filter ? 0 : on.dc;
  if (o.no_filter)
    printf("  dc offset: none removed (--no-filter; measured %s from %s)\n", Fixed(on.dc, 2).c_str(),
           on.dc_from.c_str());
  else
    printf("  dc offset: %s removed (from %s)\n", Fixed(sig.dc, 2).c_str(), on.dc_from.c_str());
  printf("  hum and drift: %s (swing of the 10 ms means: RMS %s)\n", hum.reason.c_str(),
         Fixed(drift, 2).c_str());

  // 2. The candidates, tried on the leader and the first seconds of data.
  const LowPass lp(rate);
  const LowPassChoice lpc = ChooseLowPassCandidate(on, floor.quiet_fine, LowPass::Fits(rate), o.no_filter);
  // A threshold given by the user is tried without the low-pass, even where the noise would make
  // it a candidate.
  const bool lowpass = lpc.candidate && o.threshold < 0;
  std::vector<Candidate> cands = ThresholdCandidates(on.noise, floor.level, lowpass, lp.noise_gain(),
                                                     lp.wave_gain(), o.threshold, o.no_filter);
  const int64_t onset = all.onset[(size_t)pick];
  // Starts a tenth of a second before the waves. Where no onset was found it is -1, and at 44100
  // Hz -1 - 4410 is raised to 0, the start of the file.
  Trial(in, sig, std::max<int64_t>(0, onset - rate / 10), kTrialSeconds, kTrialMostSeconds, cands);
  in.CheckUnchanged();
  std::vector<Shape> shapes;
  // shapes runs parallel to cands, so tc.pick and k index both.
  for (const Candidate& c : cands) shapes.push_back(MeasureShape(c.pairing));
  const ThresholdChoice tc = ChooseThreshold(cands, shapes, o.threshold, o.no_filter, on.noise);
  // A reference into cands, as is pr below: the vector must not grow or be reordered from here on.
  const Candidate& chosen = cands[tc.pick];
  sig.lowpass = chosen.lowpass;
  std::string tried;
  if (cands.size() > 1) {
    tried = "; tried";
    for (size_t k = 0; k < cands.size(); ++k)
      tried += (k ? ", " : " ") + CandidateText(cands[k], shapes[k]) + (k == tc.pick ? " (chosen)" : "");
    tried += ", each with the share of its waves within 4.5 units of 48, 66 or 86";
  }
  // Why there was no low-pass to choose, where the options did not say.
  const std::string why_not = lpc.candidate || o.no_filter || o.threshold >= 0 ? "" : "; " + lpc.reason;
  const std::string after = chosen.lowpass ? " after a low-pass at " + Fixed(lp.cutoff() / 1000) + " kHz" : "";
  printf("  threshold: %s%s (%s%s; noise RMS %s from %s, waves RMS %s%s)\n", Fixed(chosen.threshold, 2).c_str(),
         after.c_str(), tc.reason.c_str(), why_not.c_str(), Fixed(on.noise, 2).c_str(), on.noise_from.c_str(),
         Fixed(floor.level, 2).c_str(), tried.c_str());

  const Pairing& pr = chosen.pairing;
  const uint64_t off_high = pr.Off(0), off_low = pr.Off(1);
  const PolarityChoice pc = ChoosePolarity(o.polarity, off_high, pr.pairs[0], off_low, pr.pairs[1]);
  // Set only after the trial, whose pairings describe the signal as recorded. That is why the
  // printed share is taken from pairing 1, low half first, when the signal is inverted.
  sig.invert = pc.invert;
  // With no pairs the share is given as 0 instead of dividing by zero; 50 odd waves of 2000 print
  // as 2.50 %.
  const double share_high = pr.pairs[0] ? (double)off_high / (double)pr.pairs[0] : 0;
  const double share_low = pr.pairs[1] ? (double)off_low / (double)pr.pairs[1] : 0;
  printf("  polarity: %s (%s; waves split unlike most, paired high half first %s %%, "
         "low half first %s %%, over %llu half-waves; first half %s %% of a wave)\n",
         pc.invert ? "inverted" : "as recorded", pc.reason.c_str(), Fixed(100 * share_high, 2).c_str(),
         Fixed(100 * share_low, 2).c_str(), (unsigned long long)pr.halves,
         Fixed(100 * pr.Share(pc.invert ? 1 : 0), 0).c_str());

  // Units shrink as the rate grows, so a short leader calls for a lower rate: 45 units at 44100 Hz
  // reach 48 at 44100 x 45 / 48 = 41343.75 Hz, stated as 41344.
  const RateChoice rc = ChooseRate(rate, LeaderUnits(pr), o.speed, o.speed_auto);
  if (rc.fail) cli::Die(rc.reason + " in " + name);
  // Written as a negation so that a NaN rate, which fails both comparisons, is refused as well.
  if (!(rc.rate >= 1 && rc.rate <= kMaxRate))
    cli::Die("the stated rate " + Fixed(rc.rate) + " Hz is out of range");
  const int stated = ClampToInt(std::round(rc.rate), 1, (int)kMaxRate);
  printf("  rate: %d Hz (%s)\n", stated, rc.reason.c_str());

  // Warnings for what cannot be mended.
  Mending m;
  // For the mix, clipping is summed over the channels themselves, from index 1, as averaging can
  // hide a clipped channel. The sample count below is multiplied by the channels to match.
  if (sig.channel < 0) for (size_t c = 1; c < all.s.size(); ++c) m.clipped += all.s[c].clipped;
  else m.clipped = all.s[(size_t)(sig.channel + (ch > 1 ? 1 : 0))].clipped;
  m.samples = (uint64_t)all.frames * (sig.channel < 0 ? (uint64_t)ch : 1);
  m.halves = pr.halves;
  m.threshold = chosen.threshold;
  m.level = floor.level;
  m.noise = on.noise;
  m.rate = rate;
  for (const std::string& w : Unmendable(m)) printf("  warning: %s\n", w.c_str());
  if (!rc.warning.empty()) printf("  warning: %s\n", rc.warning.c_str());

  // 3. Output.
  fflush(stdout);
  const Written w = WriteVoc(in, sig, chosen.threshold, stated, out);
  // The length is reckoned at the stated rate, so it departs from the recording's when the rate
  // was changed: 60 s at 44100 Hz last about 64 s at 41344 Hz.
  printf("  %s: %llu bytes, %llu samples at %d Hz (%s)\n", QuoteName(o.out).c_str(),
         (unsigned long long)w.bytes, (unsigned long long)w.samples, stated,
         Seconds((double)w.samples / stated).c_str());
  return 0;
}

}  // namespace
}  // namespace tapeprep

int main(int argc, char** argv) {
  tapetools::PrepareOutputs("tapeprep: ");
  // The error stream is lent to the audio library's words while it works: a
  // line from the signal handler goes to the stream itself.
  const int err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // The duplicate is numbered 3 or above, clear of the standard streams, and must be taken before
  // Run starts the library. If it fails, signalout keeps its value.
  if (err >= 0) signalout = err;
  return cli::Main("tapeprep", [&] { return tapeprep::Run(argc, argv); });
}
