// tapeprep: turns a recording of a Commodore 64 cassette, as a sound card
// makes it (any format libsndfile reads, any sample type, channels and rate),
// into an 8-bit unsigned mono VOC file that the converter reads as meant.
//
// The recording is opened once and read in passes, a block of frames at a
// time, so that memory stays the same for any length; each pass reads the
// same open file, and the file's size and times are compared after each, so
// that every decision and every output sample come from one version of it:
//   1. survey (survey.cpp): per channel and for the mix, the level, the mean
//      and the curvature of every 10 ms stretch, kept as histograms; samples
//      at full scale; where the waves begin. From these: the channel, the DC
//      offset, hum and the noise floor.
//   2. trial (survey.cpp): a stretch from where the waves begin (the leader
//      and the first seconds of data) sliced with every candidate threshold,
//      with and without a band-limiting low-pass; each candidate's waves
//      are measured against the three lengths of the Kernal's format. From
//      these: the threshold and the filter, the polarity and the leader's
//      length, hence the rate to state.
//   3. output (vocwriter.cpp): the sliced signal as a two-level wave, behind
//      a short silence at 128 (which counts as high, so the first half-wave
//      is high), at the stated rate.
// Each decision is a function of its measurements that returns its value
// and its reason (decisions.cpp); the run (tapeprep.cpp) only sequences the
// passes and prints what was decided.
//
// The slicer: a sample goes high when it lies more than the threshold above
// the mid-line, low when it lies more than the threshold below it, and keeps
// its side in between. With a threshold of 0 it is the converter's own rule:
// the mid-line and above is high.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernaltape.h"

namespace tapeprep {

// ---- Options -----------------------------------------------------------------

enum class Channel { kAuto, kMix, kLeft, kRight };
enum class Polarity { kAuto, kInvert, kKeep };

struct Options {
  std::string in, out;
  Channel channel = Channel::kAuto;
  Polarity polarity = Polarity::kAuto;
  double threshold = -1;  // below 0: chosen from the recording
  bool no_filter = false;
  double speed = 0;       // 0: chosen from the leader
  bool speed_auto = false;
};

// ---- Numbers ------------------------------------------------------------------

// `v` as an int, clamped to [lo, hi] first (NaN gives lo): no float-to-int
// conversion of a measured value can overflow.
int ClampToInt(double v, int lo, int hi);
std::string Fixed(double v, int digits = 1);  // "%.*f", never "-0.0"
std::string Seconds(double s);                // "12.5 s", "61 min 2.0 s"

// 8-bit steps per unit of the float samples.
constexpr double kSteps = 128;

// The Kernal's wave lengths in TAP units (48, 66, 86), and the windows a
// decoder sorts them into: short below 57, medium below 76, long up to 126;
// beyond those lies no wave of the format.
using kernaltape::kShort, kernaltape::kMedium, kernaltape::kLong;
constexpr int kShortMedium = kernaltape::kShortMediumSplit, kMediumLong = kernaltape::kMediumLongSplit;
using kernaltape::kShortest, kernaltape::kLongest, kernaltape::kClockHz, kernaltape::kCyclesPerUnit;

// ---- Reading (reading.cpp) ----------------------------------------------------

constexpr int kReadFrames = 4096;

// The recording, opened once. Every pass reads it through a duplicate of the
// one descriptor, so that all of them see one file; after each pass and at
// the end, CheckUnchanged() compares its size, times and inode with the
// open's.
class Input {
 public:
  // Dies with the error line where the file cannot be opened or read.
  explicit Input(const std::string& path);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  const std::string& path() const { return path_; }
  int samplerate() const { return samplerate_; }
  int channels() const { return channels_; }
  int64_t frames() const { return frames_; }    // as libsndfile can read them
  int64_t stated() const { return stated_; }    // as the header states them, or frames()
  int format() const { return format_; }
  int fd() const { return fd_; }
  // Dies with the converter's "changed while it was read" where the file is
  // no longer the version that was opened.
  void CheckUnchanged() const;

 private:
  std::string path_;
  int fd_ = -1;
  struct stat opened_{};
  int samplerate_ = 0, channels_ = 0, format_ = 0;
  int64_t frames_ = 0, stated_ = 0;
};

// What the audio library says on the error stream while it works (the MP3
// decoder does): captured, never shown as it is; this gives the first line
// of it, fit to print, or "".
std::string LibrarySaid();

// One pass over the recording, from its start: frames as floats of -1 to 1
// in the file's channel order; a float file's samples beyond full scale are
// clipped to it and what is not a number is silence.
class Pass {
 public:
  explicit Pass(const Input& in);
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  // The next frames; 0 at the end (or where the file breaks off: damaged()).
  int Next();
  // Skips to about frame `at` (by reading where the file cannot seek).
  void SkipTo(int64_t at);
  const float* frames() const { return buf_.data(); }
  int64_t read() const { return read_; }
  // Whether the library stopped on an error after frames had been read:
  // the file is damaged or cut there.
  bool damaged() const { return damaged_; }

 private:
  const Input& in_;
  void* file_ = nullptr;  // SNDFILE
  std::vector<float> buf_;
  int64_t read_ = 0;
  bool float_ = false, damaged_ = false;
};

// libsndfile's name of a major format or a sample type.
std::string FormatName(int format);

// The frames the header of a WAV, RF64, W64 or AIFF file states, read from
// its bytes (libsndfile gives the frames there are, and only notes the
// stated count in its log): -1 where the file states none of its own.
int64_t StatedFrames(int fd, int format, int channels);

// ---- The survey and its histograms (survey.cpp) --------------------------------

// Figures of a stretch (its RMS about its own mean, its curvature) counted in
// bins of 1/40 decade from 1e-9 up, with a bin of its own for exact zero.
class LogHistogram {
 public:
  static constexpr int kPerDecade = 40;
  static constexpr int kBins = 10 * kPerDecade;  // 1e-9 to 10
  void Add(double v, double mean, double curvature = 0);
  // The value below which a fraction q of the counts lie, among those below
  // `limit` (and above 0 unless `zeros`).
  double Quantile(double q, double limit = 1e30, bool zeros = true) const;
  uint64_t Count(double limit, bool zeros) const;
  double Mean(double limit, bool zeros) const;       // of the stretches' means
  double Curvature(double limit, bool zeros) const;  // RMS of their curvatures
  static int Bin(double v);
  static double Value(int b);  // the middle of bin b

 private:
  std::array<uint64_t, kBins + 1> count_{};
  std::array<double, kBins + 1> means_{};
  std::array<double, kBins + 1> curvatures_{};
};

// What the survey learns of one signal: a channel, or the mix.
struct Survey {
  LogHistogram rms, curvature;
  double sum = 0;
  uint64_t n = 0;
  uint64_t clipped = 0;          // samples at full scale
  double means = 0, means2 = 0;  // of the stretches' means
  uint64_t stretches = 0;
  // The stretch under way.
  double s = 0, ss = 0, dd = 0;
  int k = 0;
  float p1 = 0, p2 = 0;  // the two samples before
  bool started = false;
  // Each stretch's RMS, for where the waves begin: kept only until then.
  std::vector<float> early;

  double Drift() const;  // RMS of the stretches' means about their mean
  void Add(const float* x, int count);
  void EndStretch();
  // |sample| from which a sample counts as clipped: 255 of 8-bit unsigned
  // samples lies at 127/128.
  static constexpr float kFullScale = 0.99f;
};

// The survey's stretches are 10 ms long: half a period of 50 Hz hum, whose
// swing shows in the stretches' means.
int StretchFrames(int rate);

struct Surveys {
  std::vector<Survey> s;  // the mix first (index 0), then each channel
  int64_t frames = 0;     // read
  bool damaged = false;   // the library stopped on an error
  // Index of each signal's first stretch of the first run of loud ones
  // (RMS above a quarter of its waves'), or -1: where the waves begin.
  std::vector<int64_t> onset;
};
Surveys SurveyAll(const Input& in);

// The waves' RMS: the stretches louder than 95 % of the others.
double Level(const Survey& s);

// ---- The filters (filters.cpp) -------------------------------------------------

// Where the slicer's samples come from.
struct Signal {
  int channel = -1;  // -1 the mix of all channels, else the channel's index
  double dc = 0;     // in steps, taken out
  bool invert = false;
  bool hum = false;      // the hum filter runs
  bool lowpass = false;  // the band-limiting low-pass runs
};

// The signal the slicer takes, one sample per frame, in 8-bit steps from the
// mid-line.
class Source {
 public:
  Source(const Signal& s, int channels);
  void Take(const float* f, int n, float* out) const;

 private:
  int channel_, channels_;
  double gain_, offset_;
};

// A running mean over `len` samples (odd), O(1) a sample.
class RunningMean {
 public:
  explicit RunningMean(size_t len);
  size_t size() const { return ring_.size(); }
  float Next(float x);

 private:
  std::vector<float> ring_;
  size_t at_ = 0;
  double sum_ = 0;
};

// Takes out hum and a drifting offset: the signal less its running mean over
// 2.5 ms and then over 2 ms. Those windows hold whole waves of the tape
// (0.4 to 0.9 ms), which average out, while hum of 50 or 60 Hz and its first
// harmonics pass them nearly whole and so are subtracted. The running means
// are symmetric, so the waves are only delayed, by half of each window, and
// keep their lengths.
class HumFilter {
 public:
  explicit HumFilter(int rate);
  size_t delay() const { return delay_; }
  // Replaces x[0..n) by the filtered samples, `delay` samples late.
  void Run(float* x, int n);

 private:
  RunningMean a_, b_;
  size_t delay_;
  std::vector<float> line_;
  size_t at_ = 0;
};

// Band-limits the signal to what the tape's waves need: three running means
// in a row, of about a third, a quarter and a fifth of the Kernal's shortest
// half-wave (195 us). Their product passes the short wave's fundamental
// (2.6 kHz) at about 3/4 and falls steeply above it, so that most of a
// sound card's hiss (white up to half the rate) is gone; being symmetric,
// it delays every wave by the same whole number of samples.
class LowPass {
 public:
  explicit LowPass(int rate);
  size_t delay() const { return delay_; }
  double cutoff() const { return cutoff_; }        // Hz, where it passes half the power
  double noise_gain() const { return noise_gain_; }  // of white noise's RMS
  double wave_gain() const { return wave_gain_; }    // of the short wave's
  void Run(float* x, int n);
  static bool Fits(int rate);  // whether the rate leaves room above the waves

 private:
  std::vector<RunningMean> means_;
  size_t delay_ = 0;
  double cutoff_ = 0, noise_gain_ = 1, wave_gain_ = 1;
};

// The filters that run in a pass, in order, and their common delay.
class Filters {
 public:
  Filters(const Signal& s, int rate);
  size_t delay() const { return delay_; }
  void Run(float* x, int n);

 private:
  bool hum_, lowpass_;
  HumFilter h_;
  LowPass l_;
  size_t delay_;
};

class Slicer {
 public:
  explicit Slicer(double threshold);
  // The side of the next sample: true high.
  bool Next(float x) {
    if (high_) {
      if (x < down_) high_ = false;
    } else if (x >= up_) {
      high_ = true;
    }
    return high_;
  }
  float up() const { return up_; }
  float down() const { return down_; }

 private:
  float up_, down_;
  bool high_ = true;  // behind the output's leading silence, which is high
};

// ---- The trial of the candidates (survey.cpp) ----------------------------------

// The Kernal writes each wave as two halves of one length, and a recording
// keeps the split of a wave between its halves much the same from wave to
// wave, even where it is not even (the first half 58 % of the wave, say).
// Paired the tape's way, nearly every wave splits as most do; paired one
// half off, a wave whose two halves come from a short and a medium wave
// splits otherwise.
struct Pairing {
  // Waves paired high half first (index 0) and low half first (index 1):
  // the first half's share of each, in bins of 1/400.
  static constexpr int kSplitBins = 400;
  std::array<std::array<uint32_t, kSplitBins>, 2> split{};
  std::array<uint64_t, 2> pairs{};
  uint64_t halves = 0;
  // Full waves in TAP units at the recording's rate, in quarter units, of
  // each pairing.
  static constexpr int kBins = 256 * 4;
  std::array<std::array<uint32_t, kBins>, 2> waves{};

  void Add(int which, double first, double second, double units_per_sample);
  double Share(int which) const;  // the most common share of the first half
  uint64_t Off(int which) const;  // the waves of the pairing that split otherwise
};

// One candidate's slicing: its threshold in steps, with or without the
// low-pass.
struct Candidate {
  double threshold = 0;
  bool lowpass = false;
  const char* rule = "";  // which bound of the rule set the first one's threshold
  Pairing pairing;
};

// Slices a stretch from frame `from` with every candidate: `seconds` long,
// and on up to `most_seconds` until the polarity shows plainly.
void Trial(const Input& in, const Signal& base, int64_t from, double seconds, double most_seconds,
           std::vector<Candidate>& candidates);

// The leader's wave in TAP units at the recording's rate: the mean of the
// waves around the most common length, or 0 when no length stands out.
double LeaderUnits(const Pairing& p);

// How much a candidate's waves look like a tape's: of the waves of its
// better pairing, scaled so that the leader lies at 48 units, the share that
// lies clear of the decoder's window edges, within 4.5 units of 48, 66 or
// 86. It falls both where noise spreads the three peaks wide and where
// waves fall outside the windows (split by noise, or merged where a low
// wave does not pass the threshold).
struct Shape {
  double leader = 0;  // units at the recording's rate, 0 none
  double clear = 0;
};
Shape MeasureShape(const Pairing& p);

// ---- The decisions (decisions.cpp) ---------------------------------------------

// Each returns its value and why, in words that are printed as they are.

struct ChannelChoice {
  int pick = 0;  // 0 the mix, 1 the first channel, 2 the second
  std::string reason;
};
ChannelChoice ChooseChannel(Channel asked, double mix, double left, double right);

// The quiet, silent and loud stretches of the chosen signal, in steps.
struct Floor {
  double level = 0;        // the waves' RMS
  uint64_t hiss = 0;       // quiet stretches, not digital silence
  uint64_t still = 0;      // stretches of digital silence
  double quiet_mean = 0, quiet_noise = 0, quiet_fine = 0;  // of the quiet ones
  double still_mean = 0;
  double mean = 0;         // of all samples
  double fine = 0;         // the waves' finest detail (median curvature)
  double stretch_s = 0;    // seconds per stretch
};
struct OffsetAndNoise {
  double dc = 0, noise = 0;  // steps
  std::string dc_from, noise_from;
  bool hiss = false;  // the noise was measured on quiet stretches
};
OffsetAndNoise ChooseOffsetAndNoise(const Floor& f, bool hum);

struct HumChoice {
  bool on = false;
  std::string reason;
};
// Hum or a drifting offset: stretches whose means swing by more than a small
// part of the waves (`drift` and `level` in steps).
HumChoice ChooseHum(double drift, double level, bool no_filter);

// The low-pass is a candidate where the noise reaches above the band the
// waves need: where its finest detail holds much of it (white hiss does,
// hum and a band-limited card's noise do not) and the rate leaves room.
struct LowPassChoice {
  bool candidate = false;
  std::string reason;
};
LowPassChoice ChooseLowPassCandidate(const OffsetAndNoise& n, double quiet_fine, bool fits,
                                     bool no_filter);

// The thresholds to try: today's rule (4 x the noise, at most half the
// waves' RMS) and lower ones, for the signal as it is and low-passed.
// `forced` (>= 0) or --no-filter leave one candidate.
std::vector<Candidate> ThresholdCandidates(double noise, double level, bool lowpass,
                                           double lowpass_noise_gain, double lowpass_wave_gain,
                                           double forced, bool no_filter);

struct ThresholdChoice {
  size_t pick = 0;  // index into the candidates
  std::string reason;
};
ThresholdChoice ChooseThreshold(const std::vector<Candidate>& c, const std::vector<Shape>& shapes,
                                double forced, bool no_filter, double noise);

struct PolarityChoice {
  bool invert = false;
  bool sure = false;
  std::string reason;
};
// How plain the difference between the two pairings is: the surplus of waves
// that split otherwise in one over the other, in standard deviations of the
// count that noise alone would give.
double Evidence(uint64_t off_high, uint64_t off_low);
constexpr double kSure = 5;
PolarityChoice ChoosePolarity(Polarity asked, uint64_t off_high, uint64_t pairs_high, uint64_t off_low,
                              uint64_t pairs_low);

struct RateChoice {
  double rate = 0;        // Hz, to state
  std::string reason;
  std::string warning;    // "" or a warning line's text
  bool fail = false;      // --speed auto without a leader
};
// The leader (units at the recording's rate, 0 none found) is restored to
// 48 units where it lies 3 % to 15 % off; beyond, the recorded rate stays.
RateChoice ChooseRate(int samplerate, double leader, double speed, bool speed_auto);
constexpr double kSpeedLeast = 0.03, kSpeedMost = 0.15;

// Whether the share of samples at full scale calls for the warning: from
// 0.1 % of them.
bool Clipped(uint64_t clipped, uint64_t samples);

// What the run cannot mend, and the warnings it calls for.
struct Mending {
  uint64_t clipped = 0, samples = 0;  // at full scale, of all the signal's
  uint64_t halves = 0;                // half-waves the chosen candidate made
  double threshold = 0, level = 0, noise = 0;  // steps
  int rate = 0;                       // recorded, Hz
};
std::vector<std::string> Unmendable(const Mending& m);

// ---- The VOC writer (vocwriter.cpp) ---------------------------------------------

// The output file, through the project's safe replacement.
class Output {
 public:
  // Refuses, before anything is read or made, an output that could not be
  // replaced whole: the input, standard output, a folder, the temporary
  // file, a mount point ...
  Output(const std::string& path, const std::string& input);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  void Create();
  void Write(const std::string& bytes);
  // Checks the input once more, then renames the whole file onto its name.
  void Commit(const Input& in);

 private:
  struct Impl;
  Impl* impl_;
};

struct Written {
  uint64_t bytes = 0, samples = 0;
};
Written WriteVoc(const Input& in, const Signal& sig, double threshold, int rate, Output& out);

}  // namespace tapeprep
