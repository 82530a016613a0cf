// The signal's way to the slicer: the channel or the mix less its offset,
// the hum filter, the band-limiting low-pass, and the slicer itself.
#include <algorithm>
#include <cmath>

#include "tapeprep.h"

namespace tapeprep {

Source::Source(const Signal& s, int channels)
    : channel_(s.channel), channels_(channels),
      gain_((s.invert ? -kSteps : kSteps) * (s.channel < 0 ? 1.0 / channels : 1.0)),
      offset_(s.dc * (s.channel < 0 ? channels : 1) / kSteps) {}

void Source::Take(const float* f, int n, float* out) const {
  if (channel_ >= 0) {
    for (int i = 0; i < n; ++i) out[i] = (float)((f[i * channels_ + channel_] - offset_) * gain_);
  } else {
    for (int i = 0; i < n; ++i) {
      double m = 0;
      for (int c = 0; c < channels_; ++c) m += f[i * channels_ + c];
      out[i] = (float)((m - offset_) * gain_);
    }
  }
}

RunningMean::RunningMean(size_t len) : ring_(std::max<size_t>(1, len), 0.0f) {}

float RunningMean::Next(float x) {
  sum_ += (double)x - ring_[at_];
  ring_[at_] = x;
  if (++at_ == ring_.size()) at_ = 0;
  return (float)(sum_ / (double)ring_.size());
}

namespace {
// The odd number of samples nearest to `len`, at least 1.
size_t Odd(double len) { return (size_t)std::max(1, ClampToInt(len, 0, 1 << 20) | 1); }
}  // namespace

// A running mean of odd length L is centred (L - 1) / 2 samples back; the
// delay line holds the input that long for the subtraction.
HumFilter::HumFilter(int rate)
    : a_(Odd(rate * 0.0025)), b_(Odd(rate * 0.002)),
      delay_((a_.size() - 1) / 2 + (b_.size() - 1) / 2), line_(delay_ + 1, 0.0f) {}

void HumFilter::Run(float* x, int n) {
  for (int i = 0; i < n; ++i) {
    const float m = b_.Next(a_.Next(x[i]));
    line_[at_] = x[i];
    at_ = at_ == delay_ ? 0 : at_ + 1;
    x[i] = line_[at_] - m;  // the sample `delay` before
  }
}

namespace {

constexpr double kLowPassHz = 3000;  // the cut-off aimed at
constexpr double kShortWaveHz = kClockHz / kCyclesPerUnit / kShort;  // 2566 Hz

// The response of two running means of `len` samples at `hz`.
double Response(size_t len, double hz, int rate) {
  const double w = M_PI * hz / rate;
  const double one = std::fabs(std::sin(w * (double)len) / ((double)len * std::sin(w)));
  return one * one;
}

// The length whose pair of running means passes half the power nearest to
// kLowPassHz: the frequency found by bisection on the falling slope.
size_t LowPassLength(int rate, double* cutoff) {
  size_t best = 1;
  double best_hz = rate / 2.0;
  for (size_t len = 2; len <= 64; ++len) {
    double lo = 1, hi = rate / (2.0 * (double)len);  // below the first null
    for (int k = 0; k < 60; ++k) {
      const double mid = (lo + hi) / 2;
      (Response(len, mid, rate) > std::sqrt(0.5) ? lo : hi) = mid;
    }
    if (std::fabs(lo - kLowPassHz) < std::fabs(best_hz - kLowPassHz)) best = len, best_hz = lo;
  }
  *cutoff = best_hz;
  return best;
}

}  // namespace

bool LowPass::Fits(int rate) {
  double hz;
  return LowPassLength(rate, &hz) >= 2;
}

// Two running means of one length L: a triangle of 2L - 1 samples, centred
// L - 1 samples back, whatever the parity of L.
LowPass::LowPass(int rate) {
  const size_t len = LowPassLength(rate, &cutoff_);
  means_.assign(2, RunningMean(len));
  delay_ = len - 1;
  wave_gain_ = Response(len, kShortWaveHz, rate);
  // White noise through the triangle: the root of the sum of its squared
  // weights.
  double sq = 0;
  for (size_t k = 1; k <= len; ++k) sq += 2.0 * (double)(k * k);
  sq -= (double)(len * len);
  noise_gain_ = std::sqrt(sq) / (double)(len * len);
}

void LowPass::Run(float* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = means_[1].Next(means_[0].Next(x[i]));
}

Filters::Filters(const Signal& s, int rate)
    : hum_(s.hum), lowpass_(s.lowpass), h_(rate), l_(rate),
      delay_((hum_ ? h_.delay() : 0) + (lowpass_ ? l_.delay() : 0)) {}

void Filters::Run(float* x, int n) {
  if (hum_) h_.Run(x, n);
  if (lowpass_) l_.Run(x, n);
}

Slicer::Slicer(double threshold)
    : up_(threshold > 0 ? std::nextafter((float)threshold, INFINITY) : 0.0f),
      down_(-(float)threshold) {}

}  // namespace tapeprep
