// The TAP decoder's parts: the waves and their time line, the blocks it
// reads and merges (tapblocks.cpp), the programs and the report
// (tapdecode.cpp), the figures it draws from the wave lengths and the
// causes they point to (tapfigures.cpp), and the picture of the tape
// (tapplot.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernaltape.h"

namespace tapdecode {

namespace kt = kernaltape;

enum Wave : char { kS = 'S', kM = 'M', kL = 'L', kPause = '0', kOther = '?' };

// The class of a wave of `v` units by the decoder's windows: short 24 to
// 56, medium 57 to 75, long 76 to 126, 0 a pause, the rest out of range.
inline Wave Classify(uint8_t v) {
  if (v == 0) return kPause;
  if (v < kt::kShortest || v > kt::kLongest) return kOther;
  if (v < kt::kShortMediumSplit) return kS;
  if (v < kt::kMediumLongSplit) return kM;
  return kL;
}

// Where each wave begins, in seconds from the start of the tape: the sum of
// the lengths before it at 985248 / 8 units a second. A pause (0) stands for
// 256 units or more and is counted as 256, so that behind a long pause the
// times run early by what the pause held beyond that.
//
// It keeps the units before every kStride-th wave and adds up the few
// waves from there: a long tape costs an eighth of a byte a wave, not eight.
// The waves must outlive it.
class TimeLine {
 public:
  explicit TimeLine(const std::vector<uint8_t>& waves);
  double At(size_t wave) const;  // wave == count gives the end of the tape
  double Total() const { return At(waves_->size()); }

 private:
  static constexpr size_t kStride = 64;
  const std::vector<uint8_t>* waves_;
  std::vector<uint64_t> marks_;  // units before wave k * kStride
};

// "1:02.418": minutes, seconds and milliseconds.
std::string Clock(double seconds);

// A place where the tape breaks its format.
struct Fault {
  size_t wave;
  std::string what;  // "a framing error", ...
};

// Bytes that a copy lost in one place: a damaged byte, or a stretch behind
// which the decoder found the byte markers again. The stretch's length in
// units, at the length the copy's own bytes take, gives how many bytes it
// swallowed. For a long stretch that count is only about right (each wave's
// length was cut to whole units), and where it holds a pause, whose length
// a TAP does not keep, only its least is known: such a gap is `open`, and
// the record's length or the other copy places what follows (Place in
// tapdecode.cpp).
struct Gap {
  size_t at = 0;             // index into Copy::bytes of its first placeholder
  size_t count = 0;          // placeholders: the bytes it swallowed, as its length gives
  size_t least = 0, most = 0;  // the fewest and the most it may have swallowed
  size_t wave = 0, end = 0;  // the waves it spans
  bool open = false;         // least < most, or a pause
  bool pause = false;        // it holds a pause
};

// One copy of a record as the decoder read it.
struct Copy {
  size_t wave = 0;          // index of the first wave of its first byte
  size_t end = 0;           // one past its last wave
  int which = 0;            // 1 first copy, 2 repeat, 0 countdown unreadable
  std::vector<int> bytes;   // after the countdown, the checksum last; -1 unreadable
  bool ended = false;       // its end-of-data marker was read
  bool cut = false;         // the TAP ends inside it
  int bad_waves = 0, bad_parity = 0;
  std::vector<Fault> faults;  // each damaged byte, where it starts
  std::vector<Gap> gaps;      // in order, after the countdown
};

// What the histogram of wave lengths shows.
struct Peak {
  double units = 0;  // mean length of the waves under the peak
  double width = 0;  // their standard deviation
  long count = 0;
};

struct Figures {
  std::vector<long> histogram = std::vector<long>(256, 0);  // waves of each length
  long waves = 0, pauses = 0, out_of_range = 0;
  long in_class[3] = {0, 0, 0};  // short, medium, long
  double mean[3] = {0, 0, 0};
  std::vector<Peak> peaks;  // in order of length
  // The short, medium and long peaks, where found (index into `peaks`, or -1).
  int nominal_peak[3] = {-1, -1, -1};
  // Measured over nominal length of the peaks found (0 when none is).
  double scale = 0;
  // Share of the blocks' waves in range that sit on the borders between
  // the windows, moved by the pilot's speed where a pilot is found.
  double on_borders = 0;
  // The usual distance between lengths that each hold a good share of the
  // waves: about one sample's length at a low rate.
  int step = 0;
  // The pilot tones, gaps and trailers: long runs of one length. Pairing
  // the halves of two neighbours across leaves them as they are, so their
  // length tells the tape's speed whatever else went wrong.
  long pilot_waves = 0;
  double pilot = 0;  // their mean length (0 when none is found)
  // The waves outside those runs (the blocks), by length.
  std::vector<long> block_histogram = std::vector<long>(256, 0);
  long block_waves = 0;  // of them, in range
  // Waves shorter than the short window (pieces of a wave that noise split)
  // and longer than the long one (waves merged, or lost in a dropout).
  long splinters = 0, overlong = 0;
};

Figures Measure(const std::vector<uint8_t>& waves);

// A stretch of the tape the decoder set apart, in waves: a section in
// another format, or bytes of one copy taken from the other.
struct Span {
  size_t first = 0, end = 0;  // waves
  std::string label;          // what the picture and the report call it
};

// Bytes that one copy of a record lost to a dropout or damage.
struct Dropout {
  int copy = 0;              // 1 first copy, 2 repeat
  bool header = false;       // in a header record, else a data record
  int program = 0;           // place on the tape from 1
  size_t wave = 0;           // where the loss starts
  size_t first_byte = 0;     // offset in the record, checksum included
  size_t count = 0;          // bytes lost
  bool recovered = false;    // the other copy held them
  bool cut = false;          // they run to where the TAP ends: not lost, never recorded
};

// What the decoder made of the waves, for the diagnosis.
struct Reading {
  size_t blocks = 0;        // copies of records found
  size_t dead_pilots = 0;   // pilot tones that end in waves of the format but no byte
  size_t programs = 0;      // programs found (a header or a data block)
  size_t programs_read = 0; // of them, read whole
  std::vector<Span> other_sections;  // stretches not in the Kernal's format
  std::vector<Dropout> dropouts;     // every loss, recovered or not
  bool cut_short = false;   // the TAP ends inside a block
  std::vector<size_t> errors;      // waves where the format breaks, in order
  const TimeLine* time = nullptr;  // for the times the diagnosis names
};

// The causes the figures point to, the likelier first, each a paragraph of
// text: what the figures show and the fix that fits.
std::vector<std::string> Diagnose(const Figures& f, const Reading& r);

// Which way a threshold against noise should move, and what shows it.
enum class Threshold { kHigher, kLower };
struct ThresholdAdvice {
  Threshold way;
  std::string reason;
};
ThresholdAdvice ThresholdWay(const Figures& f);

// The one-line note for a tape that decodes although its peaks sit more
// than 5 % off their nominal lengths; empty when they do not.
std::string SpeedNote(const Figures& f);

// A block as the picture marks it.
struct Mark {
  size_t first, end;  // waves
  std::string label;  // "header 1 \"NAME\"", "data 2", ...
  bool header;
  bool damaged = false;  // not read whole from this copy
  int program = 0;       // place on the tape from 1; 0 for none
};

struct Picture {
  std::string title;  // file name, duration, verdict
  const std::vector<uint8_t>* waves;
  const TimeLine* time;
  const Figures* figures;
  std::vector<Mark> blocks;
  std::vector<Fault> faults;
  std::vector<Span> other_sections;  // not in the Kernal's format
  std::vector<Span> recovered;       // bytes taken from the other copy
  std::string verdict;               // "5 programs, 5 read", "not decodable"
  std::string cause;                 // the likeliest cause, where one is found
};

// The picture as one self-contained SVG document.
std::string Svg(const Picture& p);

// ---- The block reader (tapblocks.cpp) ----------------------------------------

// The text of a break where a pilot tone runs into waves of the format but
// no byte start.
inline constexpr const char* kDeadPilot = "a pilot tone that ends without a byte start";

// Every copy of a record on the tape, in order; `breaks` gets the places
// where a pilot tone or a countdown broke off without a copy.
std::vector<Copy> ReadCopies(const std::vector<uint8_t>& waves, std::vector<Fault>& breaks);

// A record as its two copies give it.
struct Record {
  const Copy* first = nullptr;
  const Copy* repeat = nullptr;
  std::vector<uint8_t> bytes;  // the bytes, checksum removed, when `ok`
  bool ok = false;
  bool agree = false;          // both copies whole and alike
  std::string how;             // which copy was used, or what went wrong
  std::vector<std::string> losses;  // what each copy lost, and from where it was taken
  std::vector<Dropout> dropouts;
  std::vector<Span> recovered;      // waves of a copy whose bytes the other gave
  bool cut_short = false;           // a copy stops where the TAP ends
  // The two copies that one copy read as one (SplitRepeat), which `first`
  // and `repeat` then name.
  std::vector<std::shared_ptr<const Copy>> split;
};

// The record whose copies are `first` and `repeat` (either may be null):
// `address` is where its first byte loads (~0u for a header), for the
// messages; `expect` its length when known (the checksum left out), else -1.
Record Merge(const Copy* first, const Copy* repeat, unsigned address, long expect,
             const TimeLine& time);

// Whether the record that `c` is a copy of may be a header: it holds a
// header's bytes, or about as many when damaged, the first a file type.
bool MayBeHeader(const Copy* c);

// "$0801": `v` in hex, `digits` wide.
std::string Hex(unsigned v, int digits);

}  // namespace tapdecode
