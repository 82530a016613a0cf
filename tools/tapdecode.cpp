// tapdecode: reads a TAP image (version 0) of a Commodore 64 cassette side
// and every program the Kernal saved on it: prints each header and writes
// the programs back out as PRG files (two-byte load address, then the bytes).
//
// Waves are classified by fixed thresholds into short, medium and long (see
// kernaltape.h); bytes are framed by their start pair and checked for odd
// parity. Behind a damaged byte or a dropout the decoder finds the byte
// markers again and counts the bytes the stretch swallowed from its length,
// so that every byte it reads keeps its place in the record. Each record's
// two copies are then merged byte by byte, the first copy preferred, and
// the result checked against the record's checksum. Where the copies
// disagree on a byte both read, the other copy's value is tried against the
// checksum too.
//
// Stretches of waves in another format (the fast loaders of most
// commercial tapes) are sections of their own: named, not decoded, and left
// out of the figures. Every place named in the report is a wave and its
// time in the tape; a tape that does not decode gets the causes its figures
// point to, and --plot draws them (tapfigures.cpp, tapplot.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/le.h"
#include "filename.h"
#include "kernaltape.h"
#include "output.h"
#include "quotename.h"
#include "tapdecode.h"

using namespace tapdecode;

namespace {

const char kUsage[] =
    "Usage: tapdecode [-v] [--plot FILE.svg] [--all DIR] FILE.TAP [OUTPUT.PRG]\n"
    "Reads every program on the tape, prints its header and how it was read, and\n"
    "writes the first program to OUTPUT.PRG (default: FILE with the extension prg;\n"
    "with --all, only when OUTPUT.PRG is named).\n"
    "  --all DIR        write every program read into DIR (made when missing) as\n"
    "                   NN-NAME.prg: NN its place on the tape from 01, NAME its name\n"
    "  --plot FILE.svg  draw the wave lengths and the blocks found into a picture\n"
    "  -v               list every block\n"
    "Exit status: 0 every program found read whole, 1 usage or file error,\n"
    "2 a program not read whole (the others are still written) or none found.\n";

constexpr const char* kDeadPilot = "a pilot tone that ends without a byte start";
constexpr const char* kOtherFormat =
    "not in the Kernal's format (a fast loader's, or another machine's), not decoded";

// A run of at least this many short waves counts as a pilot, a gap or a
// trailer: a block may start behind it, and a copy ends at it.
constexpr size_t kMinLeader = 32;
// Behind an end-of-data marker found while looking for the byte markers
// again: at least this many short waves of the gap or the trailer.
constexpr size_t kShortsAfterEnd = 8;
// The length of every byte: its start pair and nine bit pairs of a short
// and a medium wave, whatever its value.
constexpr double kByteUnits = kt::kLong + kt::kMedium + 9.0 * (kt::kShort + kt::kMedium);
// A stretch of fewer waves than two bytes hold, without a pause, swallowed
// the bytes its length gives; a longer one is placed by the record's end or
// the other copy.
constexpr size_t kSureWaves = 2 * kt::kWavesPerByte;
// How far past a dropout of unknown length the copies are compared, in
// bytes, and how many of a stretch's bytes are compared.
constexpr size_t kAlignReach = 4096;
constexpr size_t kAlignBytes = 256;
// Rounds of placing each copy against the other.
constexpr int kPlaceRounds = 6;

// The most waves a TAP holds: its length field has 32 bits.
constexpr uint64_t kMostWaves = 0xFFFFFFFFu;

// A stretch outside the Kernal's blocks is a section in another format when
// at least this many of its waves are in range and not of the Kernal's
// lengths on this tape (within kKernalReach of their means).
constexpr size_t kMinSectionWaves = 256;
constexpr double kKernalReach = 0.10;

constexpr size_t kNoWave = ~(size_t)0;

// A copy with no countdown to tell it by is the repeat of the copy before it
// when it starts within this many waves of that copy's end.
constexpr size_t kRepeatReach = 400;

constexpr int kBadWave = -1;    // a wave of the wrong class inside the byte
constexpr int kBadParity = -2;  // framed, but the parity bit disagrees

class Decoder {
 public:
  explicit Decoder(const std::vector<uint8_t>& data) : data_(data) {}

  std::vector<Copy> Copies() {
    std::vector<Copy> out;
    size_t i = 0, n = data_.size();
    while (i < n) {
      size_t run = 0;
      while (i < n && At(i) == kS) ++run, ++i;
      size_t skipped = 0;
      const bool start = (run >= kMinLeader && IsFrame(i, kM)) ||
                         (AfterBreak(i, run) && CountdownAt(i, skipped, 0));
      const bool headless = !start && BehindDropout(i, run);
      if (start || headless) {
        Copy c = ReadCopy(i, skipped, headless ? i - run - 1 : kNoWave);
        if (!c.bytes.empty()) {
          out.push_back(c);
        } else if (c.faults.empty()) {
          breaks_.push_back({c.wave, "a block that ends inside its countdown"});
        } else {
          // Too little read to count as a block: its damage still shows.
          for (const Fault& f : c.faults) breaks_.push_back({f.wave, f.what + " in a countdown"});
        }
      } else if (run >= kMinLeader && LooksLikeSignal(i)) {
        breaks_.push_back({i, kDeadPilot});
      } else if (run == 0) {
        ++i;
      }
    }
    return out;
  }

  // Where a pilot tone stopped for waves of the format that do not start a
  // byte, as waves paired across their neighbours give.
  const std::vector<Fault>& Breaks() const { return breaks_; }

 private:
  Wave At(size_t i) const { return Classify(data_[i]); }

  // The next byte's worth of waves are all of the format's lengths: a
  // pilot that runs into noise or silence is no break.
  bool LooksLikeSignal(size_t i) const {
    if (i + kt::kWavesPerByte > data_.size()) return false;
    for (size_t k = i; k < i + kt::kWavesPerByte; ++k)
      if (At(k) == kPause || At(k) == kOther) return false;
    return true;
  }

  // Three bytes of a countdown in a row at i, or its last two (of the copy
  // that `only` starts, or of either when it is 0), with no leader in
  // front: a copy whose leader, and maybe the first `skipped` bytes of its
  // countdown, a dropout swallowed. (Two bytes alone would turn up in a
  // program's bytes every few thousand.)
  bool CountdownAt(size_t i, size_t& skipped, int only) const {
    if (!IsFrame(i, kM)) return false;
    const int v = ReadByte(i), w = ReadByte(i + kt::kWavesPerByte);
    for (const int top : {kt::kCountdownFirst, kt::kCountdownRepeat}) {
      if (only && top != only) continue;
      const int last = top - kt::kCountdownLen + 1;  // $81 or $01
      if (v <= top && v > last && w == v - 1 &&
          (w == last || ReadByte(i + 2 * kt::kWavesPerByte) == v - 2)) {
        skipped = (size_t)(top - v);
        return true;
      }
    }
    return false;
  }

  // Bytes that read at i right behind a dropout (a pause or a wave out of
  // range), or behind the few short waves of a gap or a pilot that it left:
  // a copy whose countdown and first bytes the dropout swallowed. Behind
  // short waves one byte tells; right behind the dropout, three in a row.
  bool BehindDropout(size_t i, size_t run) const {
    if (!AfterBreak(i, run)) return false;
    const size_t bytes = run >= kShortsAfterEnd ? 1 : 3;
    for (size_t k = 0; k < bytes; ++k)
      if (ReadByte(i + k * kt::kWavesPerByte) < 0) return false;
    return IsStartOrEnd(i + bytes * kt::kWavesPerByte);
  }

  // Whether i, behind `run` short waves, follows a break of the format:
  // those waves are the rest of a gap or a pilot, or a dropout (a pause or
  // a wave out of range) lies within a byte's waves before. Inside a copy's
  // bytes neither happens.
  bool AfterBreak(size_t i, size_t run) const {
    if (run >= kShortsAfterEnd) return true;
    for (size_t k = 1; k <= (size_t)kt::kWavesPerByte && k + run <= i; ++k) {
      const Wave w = At(i - run - k);
      if (w == kPause || w == kOther) return true;
    }
    return false;
  }

  bool IsFrame(size_t i, Wave second) const {
    return i + 1 < data_.size() && At(i) == kL && At(i + 1) == second;
  }
  bool IsStartOrEnd(size_t i) const { return IsFrame(i, kM) || IsFrame(i, kS); }
  bool ShortsFrom(size_t i, size_t count) const {
    if (i + count > data_.size()) return false;
    for (size_t k = i; k < i + count; ++k)
      if (At(k) != kS) return false;
    return true;
  }

  // The byte whose start pair is at i, or kBadWave / kBadParity.
  int ReadByte(size_t i) const {
    if (i + kt::kWavesPerByte > data_.size() || !IsFrame(i, kM)) return kBadWave;
    int v = 0, parity = 0;
    for (int k = 0; k < 9; ++k) {
      Wave a = At(i + 2 + 2 * k), b = At(i + 3 + 2 * k);
      int bit;
      if (a == kS && b == kM) bit = 0;
      else if (a == kM && b == kS) bit = 1;
      else return kBadWave;
      if (k < 8) v |= bit << k;
      else parity = bit;
    }
    return kt::ParityBit((uint8_t)v) == parity ? v : kBadParity;
  }

  // Units of the waves [from, to), a pause counted as 256; `pauses` counts them.
  double Units(size_t from, size_t to, size_t* pauses = nullptr) const {
    double u = 0;
    for (size_t k = from; k < to; ++k) {
      u += data_[k] ? data_[k] : 256;
      if (pauses && data_[k] == 0) ++*pauses;
    }
    return u;
  }

  // Where the copy goes on behind the damaged byte at i: the next byte start
  // (a byte that reads, with a byte start or the end of the data behind
  // it), or the end-of-data marker with the gap's short waves behind it.
  // 0 when the next copy comes first (a leader, a run of short waves and a
  // byte start, or two bytes of the countdown `next_countdown` starts, of
  // either when it is 0, of none when it is -1): this copy's end is lost;
  // or when the TAP ends (`cut`).
  size_t Resync(size_t i, int next_countdown, bool& cut) const {
    const size_t n = data_.size();
    // A misread wave keeps the count of waves: the next byte starts where
    // it should.
    if (IsStartOrEnd(i + kt::kWavesPerByte)) return i + kt::kWavesPerByte;
    size_t run = 0;
    for (size_t q = i + 1; q < n; ++q) {
      const size_t shorts = run;  // in a row before q
      run = At(q) == kS ? run + 1 : 0;
      if (run >= kMinLeader) return 0;
      if (At(q) != kL) continue;
      if (IsFrame(q, kS) && ShortsFrom(q + 2, kShortsAfterEnd)) return q;
      size_t skipped;
      if (shorts >= kShortsAfterEnd && IsFrame(q, kM)) return 0;
      if (next_countdown >= 0 && CountdownAt(q, skipped, next_countdown)) return 0;
      if (ReadByte(q) >= 0 && IsStartOrEnd(q + kt::kWavesPerByte)) return q;
    }
    cut = true;
    return 0;
  }

  // The countdown of the copy that may follow one whose bytes so far are
  // `all`: past a first copy's countdown, the repeat's; past a repeat's, a
  // first copy's; either behind a copy without one; none inside one.
  static int NextCountdown(const std::vector<int>& all, bool headless) {
    if (headless) return 0;
    if (all.size() <= (size_t)kt::kCountdownLen) return -1;
    int first = 0, repeat = 0;
    for (int k = 0; k < kt::kCountdownLen; ++k) {
      first += all[k] == kt::kCountdownFirst - k;
      repeat += all[k] == kt::kCountdownRepeat - k;
    }
    return first > repeat ? kt::kCountdownRepeat : repeat > first ? kt::kCountdownFirst : 0;
  }

  // Reads the copy whose first byte starts at i, the first `skipped` bytes
  // of its countdown lost in front of it; leaves i behind it. A copy that
  // starts behind the dropout at wave `dropout` (not kNoWave) lost its
  // countdown and an unknown number of bytes.
  Copy ReadCopy(size_t& i, size_t skipped, size_t dropout) {
    Copy c;
    c.wave = i;
    const bool headless = dropout != kNoWave;
    std::vector<int> all(skipped, -1);
    std::vector<Gap> gaps;
    double good_units = 0;
    size_t good = 0;
    const size_t n = data_.size();
    while (i + 1 < n) {
      if (IsFrame(i, kS)) {
        c.ended = true;
        i += 2;
        break;
      }
      int v = ReadByte(i);
      if (v >= 0) {
        all.push_back(v);
        good_units += Units(i, i + kt::kWavesPerByte);
        ++good;
        i += kt::kWavesPerByte;
        continue;
      }
      const size_t next = Resync(i, NextCountdown(all, headless), c.cut);
      (v == kBadParity ? c.bad_parity : c.bad_waves) += 1;
      c.faults.push_back({i, v == kBadParity ? "a parity error" : "a framing error"});
      if (next == 0) break;  // no byte ahead: the copy's end is lost
      Gap g;
      g.at = all.size();
      g.wave = i;
      g.end = next;
      // The stretch swallowed as many bytes as its length holds, at the
      // length this copy's bytes take (the tape's speed included).
      size_t pauses = 0;
      const double units = Units(i, next, &pauses);
      const double per_byte = good ? good_units / (double)good : kByteUnits;
      const size_t waves = next - i;
      if (waves == (size_t)kt::kWavesPerByte) {
        g.count = g.least = g.most = 1;
      } else if (waves < kSureWaves && pauses == 0) {
        // A stray wave or two between bytes (a glitch) swallowed nothing;
        // what is left of a byte that lost most of its waves is a byte.
        size_t lost = (size_t)std::lround(units / per_byte);
        if (lost == 0 && units >= per_byte / 4) lost = 1;
        g.count = g.least = g.most = lost;
      } else {
        // Each half-wave's length was cut to whole units: a long stretch of
        // short waves (noise in a dropout) held up to two units a wave more.
        g.open = true;
        g.least = std::max<size_t>(1, (size_t)(units / per_byte));
        g.most = pauses ? g.least + kAlignReach
                        : std::max(g.least, (size_t)std::ceil((units + 2.0 * (double)waves) / per_byte));
        g.count = std::clamp((size_t)std::lround((units + (double)waves) / per_byte), g.least, g.most);
        g.pause = pauses > 0;
      }
      all.insert(all.end(), g.count, -1);
      if (g.count > 0) gaps.push_back(g);
      i = next;
    }
    if (i + 1 >= n && !c.ended) c.cut = true;
    c.end = std::min(i, n);
    if (headless) {
      // Its bytes start at a place in the record that the record's end or
      // the other copy gives.
      c.bytes.assign(all.begin(), all.end());
      Gap lost;
      lost.wave = lost.end = dropout;
      lost.most = kAlignReach;
      lost.open = lost.pause = true;
      c.gaps.push_back(lost);
      c.gaps.insert(c.gaps.end(), gaps.begin(), gaps.end());
      return c;
    }
    // The countdown tells the first copy from the repeat.
    int first = 0, repeat = 0;
    for (int k = 0; k < kt::kCountdownLen && k < (int)all.size(); ++k) {
      first += all[k] == kt::kCountdownFirst - k;
      repeat += all[k] == kt::kCountdownRepeat - k;
    }
    c.which = first > repeat ? 1 : repeat > first ? 2 : 0;
    // Where the record starts: behind the countdown. Behind an open gap
    // in the countdown, a countdown byte says how many are left (its low
    // digit); a data byte there means the gap swallowed the rest of the
    // countdown and the record's first bytes, how many the record's end or
    // the other copy tells.
    size_t start = kt::kCountdownLen;
    const Gap* early = nullptr;
    for (const Gap& g : gaps)
      if (g.open && g.at < start && !early) early = &g;
    Gap lost;
    if (early) {
      const size_t k = early->at + early->count;
      const int v = k < all.size() ? all[k] : -1;
      const bool countdown = v > 0 && (v & 0x70) == 0 && (v & 0x0F) >= 1 && (v & 0x0F) <= kt::kCountdownLen;
      start = countdown ? k + (size_t)(v & 0x0F) : k;
      // A data byte can look like a countdown byte: the place so taken is
      // only the likeliest.
      lost = *early;
      lost.at = lost.count = lost.least = 0;
      lost.pause = false;
    }
    if (all.size() > start) {
      c.bytes.assign(all.begin() + (long)start, all.end());
      if (lost.open) c.gaps.push_back(lost);
      for (Gap& g : gaps) {
        // A gap inside the countdown moves nothing the record holds; one
        // that reaches past it swallowed the record's first bytes.
        if (&g == early || g.at + g.count <= start) continue;
        if (g.at < start) {
          const size_t inside = start - g.at;
          g.count -= inside;
          g.least = g.least > inside ? g.least - inside : 0;
          g.most = g.most > inside ? g.most - inside : 0;
          g.at = 0;
        } else {
          g.at -= start;
        }
        c.gaps.push_back(g);
      }
    }
    return c;
  }

  const std::vector<uint8_t>& data_;
  std::vector<Fault> breaks_;
};

// ---- Placing each copy's bytes in its record --------------------------------

// A copy's bytes at their places in the record (the checksum last; -1 for a
// byte it lost), and where each loss lies on the tape.
struct Placed {
  const Copy* copy = nullptr;
  std::vector<int> bytes;
  std::vector<std::pair<size_t, size_t>> losses;  // (first byte, wave) of each gap, as placed
  size_t read = 0;   // one past the last byte it read
  size_t known = 0;  // bytes it read, at their places
};

// The offset at which `piece` agrees with `other`'s bytes best, in [lo, hi];
// -1 when no offset stands out: a few bytes agree and hardly any differ,
// and no other offset comes near.
long Align(const std::vector<int>& piece, const std::vector<int>& other, size_t lo, size_t hi) {
  long best = -1;
  size_t best_agree = 0, second = 0;
  for (size_t off = lo; off <= hi && off < other.size(); ++off) {
    size_t agree = 0, differ = 0;
    for (size_t k = 0; k < piece.size() && k < kAlignBytes && off + k < other.size(); ++k) {
      if (piece[k] < 0 || other[off + k] < 0) continue;
      (piece[k] == other[off + k] ? agree : differ) += 1;
    }
    if (differ * 10 > agree) continue;
    if (agree > best_agree) {
      second = best_agree;
      best_agree = agree;
      best = (long)off;
    } else if (agree > second) {
      second = agree;
    }
  }
  if (best_agree < 3 || second * 2 >= best_agree) return -1;
  return best;
}

// Places the bytes of `c` in a record of `len` bytes (-1 when not known).
// Up to its first open gap every byte keeps its place as read. Behind an
// open gap the copy goes on at the place that the record's end gives (for
// its last stretch, when the copy read its end-of-data marker and the
// length is known), or else where its bytes agree with `other` (the other
// copy, placed; may be null) within what the gap may have swallowed, or
// else, for a gap without a pause, at the count its length gives. A stretch
// that none of these places counts as lost.
Placed Place(const Copy& c, long len, const Placed* other) {
  Placed p;
  p.copy = &c;
  // The stretches between open gaps: [from, to) in c.bytes, and the gap
  // in front of each but the first.
  struct Piece {
    size_t from, to;
    const Gap* gap;
    long at = -1;
  };
  std::vector<Piece> pieces;
  size_t from = 0;
  const Gap* in_front = nullptr;
  for (const Gap& g : c.gaps) {
    if (!g.open) continue;
    pieces.push_back({from, g.at, in_front});
    in_front = &g;
    from = g.at + g.count;
  }
  pieces.push_back({from, c.bytes.size(), in_front});
  pieces[0].at = 0;
  size_t least = 0;  // the least place of the piece: every gap before it at its least
  for (size_t j = 1; j < pieces.size(); ++j) {
    Piece& q = pieces[j];
    const Piece& prev = pieces[j - 1];
    const size_t size = q.to - q.from, prev_size = prev.to - prev.from;
    least += prev_size + q.gap->least;
    size_t lo = least, hi = least + kAlignReach;
    if (prev.at >= 0) {
      lo = (size_t)prev.at + prev_size + q.gap->least;
      hi = (size_t)prev.at + prev_size + q.gap->most;
    }
    if (len >= 0) hi = std::min(hi, (size_t)len >= size ? (size_t)len - size : 0);
    if (hi < lo) continue;
    if (j + 1 == pieces.size() && c.ended && len >= 0 && (size_t)len >= size &&
        (size_t)len - size >= lo && (size_t)len - size <= hi) {
      q.at = (long)((size_t)len - size);
      continue;
    }
    if (other != nullptr && size > 0) {
      const std::vector<int> piece(c.bytes.begin() + (long)q.from, c.bytes.begin() + (long)q.to);
      q.at = Align(piece, other->bytes, lo, hi);
    }
    if (q.at < 0 && !q.gap->pause && prev.at >= 0)
      q.at = (long)((size_t)prev.at + prev_size + q.gap->count);
  }
  size_t size = len >= 0 ? (size_t)len : 0;
  if (len < 0)
    for (const Piece& q : pieces)
      if (q.at >= 0) size = std::max(size, (size_t)q.at + (q.to - q.from));
  p.bytes.assign(size, -1);
  for (size_t j = 0; j < pieces.size(); ++j) {
    const Piece& q = pieces[j];
    if (q.at < 0) continue;
    for (size_t k = q.from; k < q.to && (size_t)q.at + (k - q.from) < size; ++k) {
      p.bytes[(size_t)q.at + (k - q.from)] = c.bytes[k];
      p.known += c.bytes[k] >= 0;
    }
    p.read = std::max(p.read, std::min(size, (size_t)q.at + (q.to - q.from)));
    // The gaps inside the piece, and the open gap behind it, at their places.
    for (const Gap& g : c.gaps)
      if (!g.open && g.at >= q.from && g.at < q.to)
        p.losses.push_back({(size_t)q.at + (g.at - q.from), g.wave});
    if (j + 1 < pieces.size()) p.losses.push_back({(size_t)q.at + (q.to - q.from), pieces[j + 1].gap->wave});
  }
  return p;
}

// ---- Merging the two copies of a record --------------------------------------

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

// A dropout over the end of a record's first copy, the gap and the
// repeat's countdown leaves nothing to tell the two copies apart: the first
// copy reads on into the repeat, and holds more bytes than the record of
// `len` bytes. Behind one of its dropouts the bytes then read as the
// record's first bytes do (after what is left of the countdown): there the
// repeat starts. False for any other copy.
bool SplitRepeat(const Copy& c, size_t len, Copy& first, Copy& repeat) {
  if (!c.ended || c.bytes.size() <= len + kt::kCountdownLen) return false;
  // Where the repeat may start: behind an open gap, with what is read
  // before it less than a record. The place in the record of the bytes
  // behind it: where they agree with the bytes before (after up to a
  // countdown's bytes), or else, behind the first such gap where the rest
  // is at most a record and a countdown, the place the record's end gives.
  struct Cut {
    const Gap* gap;
    size_t skip;  // countdown bytes behind the gap
    long off;     // the place of the byte behind them
  };
  std::vector<Cut> cuts;
  const Gap* fits = nullptr;
  for (const Gap& g : c.gaps) {
    if (!g.open || g.at == 0 || g.at >= len) continue;
    const std::vector<int> head(c.bytes.begin(), c.bytes.begin() + (long)g.at);
    const size_t from = g.at + g.count;
    if (!fits && c.bytes.size() - std::min(c.bytes.size(), from) <= len + kt::kCountdownLen) fits = &g;
    for (size_t skip = 0; skip < (size_t)kt::kCountdownLen && from + skip < c.bytes.size(); ++skip) {
      const auto b = c.bytes.begin() + (long)(from + skip);
      const auto e = c.bytes.end() - b > (long)kAlignBytes ? b + (long)kAlignBytes : c.bytes.end();
      const long off = Align(std::vector<int>(b, e), head, 0, head.size() - 1);
      if (off >= 0) {
        cuts.push_back({&g, skip, off});
        break;
      }
    }
    if (!cuts.empty()) break;
  }
  if (cuts.empty() && fits) {
    const size_t rest = c.bytes.size() - (fits->at + fits->count);
    const size_t skip = rest > len ? rest - len : 0;
    cuts.push_back({fits, skip, (long)(len - (rest - skip))});
  }
  if (cuts.empty()) return false;
  const Gap& g = *cuts[0].gap;
  const size_t from = g.at + g.count + cuts[0].skip;  // the repeat's first byte read
  const size_t off = (size_t)cuts[0].off;            // its place in the record
  first = c;
  first.bytes.resize(g.at);
  first.ended = false;
  first.end = g.wave;
  first.gaps.clear();
  first.faults.clear();
  repeat = c;
  repeat.which = 2;
  repeat.wave = g.end + cuts[0].skip * kt::kWavesPerByte;
  repeat.bytes.assign(off, -1);
  repeat.bytes.insert(repeat.bytes.end(), c.bytes.begin() + (long)from, c.bytes.end());
  repeat.gaps.clear();
  repeat.faults.clear();
  if (off > 0) {
    Gap lost = g;
    lost.at = 0;
    lost.count = lost.least = lost.most = off;
    lost.open = lost.pause = false;
    repeat.gaps.push_back(lost);
  }
  for (const Gap& h : c.gaps) {
    if (h.at < g.at) first.gaps.push_back(h);
    if (h.at < from) continue;
    Gap moved = h;
    moved.at = h.at - from + off;
    repeat.gaps.push_back(moved);
  }
  for (const Fault& f : c.faults) (f.wave < g.end ? first : repeat).faults.push_back(f);
  return true;
}

// Whole, of the expected length (when known, -1 when not), with its checksum
// right: the bytes without the checksum.
bool Good(const Placed* c, long expect, std::vector<uint8_t>& out) {
  if (c == nullptr || !c->copy->ended || c->bytes.empty()) return false;
  if (expect >= 0 && c->bytes.size() != (size_t)expect + 1) return false;
  uint8_t sum = 0;
  for (int b : c->bytes) {
    if (b < 0) return false;
    sum ^= (uint8_t)b;
  }
  if (sum != 0) return false;  // the checksum byte cancels the XOR of the rest
  out.assign(c->bytes.begin(), c->bytes.end() - 1);
  return true;
}

std::string Hex(unsigned v, int digits) {
  char b[16];
  snprintf(b, sizeof b, "$%0*X", digits, v);
  return b;
}

std::string ByteRange(size_t a, size_t b) {
  return a == b ? "byte " + std::to_string(a)
                : "bytes " + std::to_string(a) + "-" + std::to_string(b);
}

// Disagreements between the copies beyond this many are not settled: the
// choices grow as two to their number, and an 8-bit checksum can tell only
// a few of them apart.
constexpr size_t kMostDisagreements = 12;

// What each copy lost, where, and whether the other copy held it: lines for
// the report, Dropout entries for the diagnosis and Spans for the picture.
void NameLosses(Record& r, const Placed* a, const Placed* b, size_t len, bool header,
                const TimeLine& time) {
  const Placed* both[2] = {a, b};
  for (int x = 0; x < 2; ++x) {
    const Placed* p = both[x];
    const Placed* q = both[1 - x];
    if (p == nullptr) continue;
    const int number = p->copy == r.repeat ? 2 : 1;
    for (size_t k = 0; k < len;) {
      if (k < p->bytes.size() && p->bytes[k] >= 0) {
        ++k;
        continue;
      }
      size_t e = k;
      while (e + 1 < len && (e + 1 >= p->bytes.size() || p->bytes[e + 1] < 0)) ++e;
      // The wave of the loss: the gap placed in it, or where the copy stopped.
      size_t wave = p->copy->end;
      for (const auto& [at, w] : p->losses)
        if (at >= k && at <= e) {
          wave = w;
          break;
        }
      bool held = q != nullptr;
      for (size_t j = k; held && j <= e; ++j) held = j < q->bytes.size() && q->bytes[j] >= 0;
      Dropout d;
      d.copy = number;
      d.header = header;
      d.wave = wave;
      d.first_byte = k;
      d.count = e - k + 1;
      d.recovered = held;
      r.dropouts.push_back(d);
      std::string line = "copy " + std::to_string(number) + " lost " + ByteRange(k, e) + " at " +
                         Clock(time.At(wave));
      if (held) {
        line += "; taken from copy " + std::to_string(3 - number);
        size_t end_wave = wave + 1;
        for (const Gap& g : p->copy->gaps)
          if (g.wave == wave) end_wave = g.end;
        r.recovered.push_back({wave, end_wave, ByteRange(k, e) + " taken from copy " +
                                                   std::to_string(3 - number)});
      }
      r.losses.push_back(line);
      k = e + 1;
    }
  }
  // Bytes neither copy holds, with both places.
  if (a == nullptr || b == nullptr) return;
  for (size_t k = 0; k < len;) {
    auto lost = [&](const Placed* p, size_t j) { return j >= p->bytes.size() || p->bytes[j] < 0; };
    if (!(lost(a, k) && lost(b, k))) {
      ++k;
      continue;
    }
    size_t e = k;
    while (e + 1 < len && lost(a, e + 1) && lost(b, e + 1)) ++e;
    std::string where;
    for (const Dropout& d : r.dropouts)
      if (d.first_byte <= k && k < d.first_byte + d.count)
        where += std::string(where.empty() ? "" : ", ") + "copy " + std::to_string(d.copy) +
                 " at " + Clock(time.At(d.wave));
    r.losses.push_back("both copies lost " + ByteRange(k, e) + " (" + where + ")");
    k = e + 1;
  }
}

// `address` is where the record's first byte loads (~0u for a header), for
// the messages; `expect` its length when known, else -1.
Record Merge(const Copy* first, const Copy* repeat, unsigned address, long expect,
             const TimeLine& time) {
  Record r;
  const long len_known = expect >= 0 ? expect + 1 : -1;
  if (first && !repeat && len_known > 0) {
    auto a = std::make_shared<Copy>(), b = std::make_shared<Copy>();
    if (SplitRepeat(*first, (size_t)len_known, *a, *b)) {
      r.split = {a, b};
      first = a.get();
      repeat = b.get();
    }
  }
  r.first = first;
  r.repeat = repeat;
  // Each copy placed on its own, then each against the other, until the
  // places stop growing: a stretch placed in one copy may be what places a
  // stretch of the other.
  Placed pa, pb;
  Placed* a = nullptr;
  Placed* b = nullptr;
  if (first) pa = Place(*first, len_known, nullptr), a = &pa;
  if (repeat) pb = Place(*repeat, len_known, nullptr), b = &pb;
  for (int round = 0; a && b && round < kPlaceRounds; ++round) {
    const size_t known = pa.known + pb.known;
    Placed a2 = Place(*first, len_known, &pb);
    pb = Place(*repeat, len_known, &a2);
    pa = std::move(a2);
    if (round > 0 && pa.known + pb.known == known) break;
  }
  std::vector<uint8_t> other;
  const bool good_a = Good(a, expect, r.bytes), good_b = Good(b, expect, other);
  if (good_a) {
    r.ok = true;
    r.agree = good_b && other == r.bytes;
    r.how = repeat ? "first copy" : "first copy (no repeat found)";
    NameLosses(r, a, b, r.bytes.size() + 1, address == ~0u, time);
    return r;
  }
  if (good_b) {
    r.ok = true;
    r.bytes = other;
    r.how = first ? "repeat (the first copy is damaged)" : "repeat (no first copy found)";
    NameLosses(r, a, b, r.bytes.size() + 1, address == ~0u, time);
    return r;
  }
  // Neither copy is whole: take each byte from whichever copy read it.
  if (!a) a = b, b = nullptr;
  // The header tells the length; otherwise a copy that reached its
  // end-of-data marker does.
  size_t len = a->bytes.size();
  if (b && !a->copy->ended && (b->copy->ended || b->bytes.size() > len)) len = b->bytes.size();
  if (expect >= 0) len = (size_t)expect + 1;
  std::string from = b ? "both copies" : (first ? "the first copy (no repeat found)"
                                                : "the repeat (no first copy found)");
  NameLosses(r, a, b, len, address == ~0u, time);
  // Cut short only where the copies that stop early run into the end of
  // the TAP; a copy that lost its end to a dropout lost bytes, named above.
  const size_t longest = std::max(a->read, b ? b->read : 0);
  const bool cut = (a->copy->cut || (b && b->copy->cut)) && !(a->copy->ended || (b && b->copy->ended));
  if (longest < len && cut) {
    r.cut_short = true;
    r.how = "it stops after " + std::to_string(longest) + " of " + std::to_string(len) +
            " bytes (checksum included) in " + from + ": the recording is cut short there";
    return r;
  }
  std::vector<int> m(len, -1);
  std::vector<size_t> differ;  // read in both copies, with other values
  for (size_t k = 0; k < len; ++k) {
    const int x = k < a->bytes.size() ? a->bytes[k] : -1;
    const int y = b && k < b->bytes.size() ? b->bytes[k] : -1;
    m[k] = x >= 0 ? x : y;
    if (x >= 0 && y >= 0 && x != y) differ.push_back(k);
  }
  std::vector<size_t> missing;
  uint8_t sum = 0;
  for (size_t k = 0; k < len; ++k) {
    if (m[k] < 0) missing.push_back(k);
    else sum ^= (uint8_t)m[k];
  }
  if (!missing.empty()) {
    r.how = std::to_string(missing.size()) + " byte(s) unreadable in " + from + ":";
    for (size_t k = 0; k < missing.size() && k < 8; ++k) {
      size_t off = missing[k];
      // Appended piece by piece: GCC 12 warns, wrongly, of an overlap in
      // "literal" + std::string at -O3.
      r.how += ' ';
      r.how += std::to_string(off);
      if (address != ~0u && off + 1 < len) r.how += " (" + Hex(address + (unsigned)off, 4) + ")";
      if (off + 1 == len) r.how += " (the checksum)";
    }
    if (missing.size() > 8) r.how += " ...";
    return r;
  }
  if (len == 0) {
    r.how = "checksum does not match in " + from;
    return r;
  }
  if (sum != 0 && !differ.empty()) {
    // A byte can be read wrong and still pass its parity (two bits
    // flipped). Where the copies disagree, the repeat's values are tried:
    // the one choice that makes the checksum right is taken, and none is
    // when two choices would.
    const size_t n = differ.size();
    if (n > kMostDisagreements) {
      r.how = "checksum does not match in " + from + ", and the copies disagree on " +
              std::to_string(n) + " bytes, too many to settle";
      return r;
    }
    long found = -1;
    for (unsigned long pick = 1; pick < (1ul << n); ++pick) {
      uint8_t s2 = sum;
      for (size_t j = 0; j < n; ++j)
        if (pick >> j & 1) s2 ^= (uint8_t)(a->bytes[differ[j]] ^ b->bytes[differ[j]]);
      if (s2 != 0) continue;
      if (found >= 0) {
        r.how = "checksum does not match in " + from + ", and more than one choice between "
                "the " + std::to_string(n) + " byte(s) on which the copies disagree would";
        return r;
      }
      found = (long)pick;
    }
    if (found < 0) {
      r.how = "checksum does not match in " + from + " (the copies disagree on " +
              std::to_string(n) + " byte(s); no choice between them matches)";
      return r;
    }
    int taken = 0;
    for (size_t j = 0; j < n; ++j)
      if (found >> j & 1) m[differ[j]] = b->bytes[differ[j]], ++taken;
    r.ok = true;
    r.bytes.assign(m.begin(), m.end() - 1);
    r.how = "both copies, merged byte by byte; " + std::to_string(taken) +
            " byte(s) where they disagree taken from the repeat by the checksum";
    return r;
  }
  if (sum != 0) {
    r.how = "checksum does not match in " + from;
    return r;
  }
  r.ok = true;
  r.bytes.assign(m.begin(), m.end() - 1);
  r.how = "both copies, merged byte by byte";
  return r;
}

// ---- Names -------------------------------------------------------------------

std::string PetsciiName(const uint8_t* p) {
  int len = kt::kNameLen;
  while (len > 0 && p[len - 1] == kt::kPad) --len;
  std::string s;
  for (int i = 0; i < len; ++i) {
    uint8_t c = p[i];
    if (c >= 0x20 && c < 0x60) s += (char)c;
    else {
      s += '{';
      s += Hex(c, 2);
      s += '}';
    }
  }
  return s;
}

// The tape name as part of a file name: PETSCII letters (either case set)
// as ASCII capitals, digits and ". - + _" as they are, a space as "_", and
// every other byte ("/", controls, graphics, shell characters) as "_". A
// leading "." would hide the file, and is "_" too.
std::string SafeName(const uint8_t* p) {
  int len = kt::kNameLen;
  while (len > 0 && p[len - 1] == kt::kPad) --len;
  std::string s;
  for (int i = 0; i < len; ++i) {
    const uint8_t c = p[i];
    if (c >= 'A' && c <= 'Z') s += (char)c;
    else if (c >= 0xC1 && c <= 0xDA) s += (char)(c - 0x80);  // shifted letters
    else if (c >= 'a' && c <= 'z') s += (char)(c - 'a' + 'A');
    else if ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == '_') s += (char)c;
    else s += '_';
  }
  if (!s.empty() && s[0] == '.') s[0] = '_';
  return s;
}

// "wave 27983 at 1:02.418"
std::string WaveAt(const TimeLine& time, size_t wave) {
  return "wave " + std::to_string(wave) + " at " + Clock(time.At(wave));
}

std::string CopyInfo(const Copy* c, const TimeLine& time) {
  if (!c) return "none";
  std::string s = WaveAt(time, c->wave) + ", " + std::to_string(c->bytes.size()) + " bytes";
  if (!c->ended) s += ", no end-of-data marker";
  if (c->bad_waves) s += ", " + std::to_string(c->bad_waves) + " framing error(s)";
  if (c->bad_parity) s += ", " + std::to_string(c->bad_parity) + " parity error(s)";
  if (!c->faults.empty()) s += ", the first at " + WaveAt(time, c->faults.front().wave);
  return s;
}

// A copy of 192 bytes and a checksum whose first byte is a file type.
bool LooksLikeHeader(const Copy& c) {
  return c.bytes.size() == (size_t)kt::kHeaderLen + 1 && c.bytes[0] >= kt::kRelocatable &&
         c.bytes[0] <= kt::kEndOfTape;
}

std::string CopyLabel(const Copy& c) {
  std::string s = LooksLikeHeader(c) ? "header" : "data";
  s += c.which == 1 ? " 1" : c.which == 2 ? " 2" : " ?";
  if (LooksLikeHeader(c)) {
    uint8_t name[kt::kNameLen];
    bool whole = true;
    for (int k = 0; k < kt::kNameLen; ++k) {
      const int b = c.bytes[kt::kHeaderName + k];
      whole = whole && b >= 0;
      name[k] = (uint8_t)(b >= 0 ? b : '?');
    }
    s += " \"" + PetsciiName(name) + "\"";
    if (!whole) s += " (damaged)";
  }
  return s;
}

std::string DefaultOutput(const std::string& in) {
  std::string out = in;
  ChangeFileExtension(out, "prg");
  return out;
}

// ---- Reading the TAP file ----------------------------------------------------

struct TapFile {
  std::vector<uint8_t> waves;
  uint64_t stated = 0;   // the header's length field
  bool beyond = false;   // the file holds more than a TAP can
  FileIdentity id;
};

// Reads `in`: a regular file only (a device or a FIFO may never end, and
// opening some devices acts on them), its first 20 bytes checked before
// anything else is read, then as many waves as the file held when opened,
// up to the most a TAP can hold.
TapFile ReadTap(const std::string& in) {
  const std::string name = QuoteName(in);
  struct stat st;
  if (stat(in.c_str(), &st) != 0)
    cli::Die("cannot open " + name + " (" + strerror(errno) + ")");
  if (S_ISDIR(st.st_mode)) cli::Die(name + " is a folder, not a file");
  if (!S_ISREG(st.st_mode)) cli::Die(name + " is not a regular file");
  const int fd = open(in.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) cli::Die("cannot open " + name + " (" + strerror(errno) + ")");
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) cli::Die(name + " is not a regular file");
  auto read_full = [&](uint8_t* p, size_t count) {
    size_t got = 0;
    while (got < count) {
      const ssize_t r = read(fd, p + got, count - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) cli::Die("cannot read " + name + " (" + strerror(errno) + ")");
      if (r == 0) break;
      got += (size_t)r;
    }
    return got;
  };
  uint8_t head[20];
  if (read_full(head, sizeof head) < sizeof head || memcmp(head, "C64-TAPE-RAW", 12) != 0)
    cli::Die(name + " is not a TAP image");
  if (head[12] != 0)
    cli::Die(name + " is a TAP image of version " + std::to_string(head[12]) +
             "; only version 0 is read");
  TapFile t;
  t.stated = tapetools::GetLE(head + 16, 4);
  t.id = {st.st_dev, st.st_ino};
  uint64_t held = st.st_size > 20 ? (uint64_t)st.st_size - 20 : 0;
  if (held > kMostWaves) {
    t.beyond = true;
    held = kMostWaves;
  }
  t.waves.resize((size_t)held);
  t.waves.resize(read_full(t.waves.data(), t.waves.size()));  // a file cut meanwhile holds less
  close(fd);
  return t;
}

// ---- The sections and the programs of a tape ----------------------------------

// Stretches outside the Kernal's blocks whose waves are in range but mostly
// not of the lengths the Kernal's blocks on this tape have. Without a block
// read there is nothing to compare with, and none is found.
std::vector<Span> OtherSections(const std::vector<uint8_t>& d, const std::vector<Copy>& copies) {
  std::vector<Span> out;
  if (copies.empty()) return out;
  double sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
  auto index = [](Wave w) { return w == kS ? 0 : w == kM ? 1 : w == kL ? 2 : -1; };
  for (const Copy& c : copies)
    for (size_t i = c.wave; i < c.end; ++i)
      if (const int k = index(Classify(d[i])); k >= 0) sum[k] += d[i], ++count[k];
  const int nominal[3] = {kt::kShort, kt::kMedium, kt::kLong};
  double mean[3];
  for (int k = 0; k < 3; ++k) mean[k] = count[k] > 0 ? sum[k] / count[k] : nominal[k];
  auto kernal = [&](size_t i, bool short_only) {
    const int k = index(Classify(d[i]));
    if (k < 0 || (short_only && k != 0)) return false;
    return std::fabs(d[i] - mean[k]) <= kKernalReach * mean[k];
  };
  // Each copy with the short waves around it: its pilot, gap and trailer.
  size_t from = 0;
  auto stretch = [&](size_t a, size_t b) {
    size_t first = b, last = a, other = 0, pauses = 0;
    for (size_t i = a; i < b; ++i) {
      if (d[i] == 0) ++pauses;
      if (index(Classify(d[i])) < 0 || kernal(i, false)) continue;
      ++other;
      first = std::min(first, i);
      last = i;
    }
    if (other >= kMinSectionWaves && other * 2 >= (b - a) - pauses)
      out.push_back({first, last + 1, kOtherFormat});
  };
  for (const Copy& c : copies) {
    size_t a = c.wave, b = c.end;
    while (a > from && kernal(a - 1, true)) --a;
    while (b < d.size() && kernal(b, true)) ++b;
    if (a > from) stretch(from, a);
    from = std::max(from, b);
  }
  if (from < d.size()) stretch(from, d.size());
  return out;
}

bool Inside(const std::vector<Span>& spans, size_t wave) {
  for (const Span& s : spans)
    if (wave >= s.first && wave < s.end) return true;
  return false;
}

struct Program {
  size_t wave = 0;
  bool has_header = false;
  Record header, data;
  unsigned type = 0, start = 0, end = 0;
  std::string name, safe;   // as printed, and for a file name
  bool other_file = false;  // the header of a sequential file or an end-of-tape marker
  bool read = false;        // whole
  std::string problem;      // why it was not
  std::vector<uint8_t> prg;
};

// Pairs each first copy with the repeat that follows it.
std::vector<std::pair<const Copy*, const Copy*>> Pair(const std::vector<Copy>& copies) {
  std::vector<std::pair<const Copy*, const Copy*>> recs;
  for (size_t k = 0; k < copies.size(); ++k) {
    const Copy* c = &copies[k];
    const Copy* next = k + 1 < copies.size() ? &copies[k + 1] : nullptr;
    const bool repeat = next && (next->which == 2 || (next->which == 0 && next->wave >= c->end &&
                                                      next->wave - c->end <= kRepeatReach));
    if (c->which != 2 && repeat) {
      recs.push_back({c, &copies[k + 1]});
      ++k;
    } else if (c->which == 2) {
      recs.push_back({nullptr, c});
    } else {
      recs.push_back({c, nullptr});
    }
  }
  return recs;
}

// A record that may be a header: a copy that holds a header's bytes, or
// about as many when it is damaged, the first of them a file type.
constexpr size_t kHeaderSlack = 16;
bool MayBeHeader(const Copy* c) {
  if (!c || c->bytes.empty() || c->bytes[0] < kt::kRelocatable || c->bytes[0] > kt::kEndOfTape)
    return false;
  const size_t size = c->bytes.size(), whole = (size_t)kt::kHeaderLen + 1;
  bool open = false;
  for (const Gap& g : c->gaps) open = open || g.open;
  // Behind an open gap, or without its end, the copy may be a little
  // longer or shorter; or it read on into its repeat.
  if (c->ended && !open) return size == whole;
  if (size <= whole + kHeaderSlack) return true;
  Copy first, repeat;
  return c->ended && size <= 2 * whole + kHeaderSlack && SplitRepeat(*c, whole, first, repeat);
}

// Reads the records into programs: a program header and the data record
// behind it; a data record without a header in front; a header whose data
// is missing; and the headers of other files, marked `other_file`.
std::vector<Program> Programs(const std::vector<Copy>& copies, const TimeLine& time) {
  std::vector<Program> out;
  const auto recs = Pair(copies);
  for (size_t k = 0; k < recs.size(); ++k) {
    const Copy* c0 = recs[k].first ? recs[k].first : recs[k].second;
    Program p;
    p.wave = c0->wave;
    if (MayBeHeader(recs[k].first) || MayBeHeader(recs[k].second)) {
      Record h = Merge(recs[k].first, recs[k].second, ~0u, kt::kHeaderLen, time);
      p.has_header = true;
      p.other_file = h.ok && h.bytes[0] != kt::kRelocatable && h.bytes[0] != kt::kAbsolute;
      p.header = h;
    }
    if (p.other_file) {
      p.type = p.header.bytes[kt::kHeaderType];
      p.name = PetsciiName(p.header.bytes.data() + kt::kHeaderName);
      // The records of its file, up to the next header, are its own.
      while (k + 1 < recs.size() && !MayBeHeader(recs[k + 1].first) && !MayBeHeader(recs[k + 1].second))
        ++k;
    } else if (p.has_header && p.header.ok) {
      const uint8_t* hb = p.header.bytes.data();
      p.type = hb[kt::kHeaderType];
      p.start = tapetools::GetLE(hb + kt::kHeaderStart, 2);
      p.end = tapetools::GetLE(hb + kt::kHeaderEnd, 2);
      p.name = PetsciiName(hb + kt::kHeaderName);
      p.safe = SafeName(hb + kt::kHeaderName);
      // The next record is the data, unless it is a header itself and the
      // program's data is not of a header's length.
      const bool next_header = k + 1 < recs.size() &&
                               (MayBeHeader(recs[k + 1].first) || MayBeHeader(recs[k + 1].second)) &&
                               p.end - p.start != (unsigned)kt::kHeaderLen;
      if (p.end < p.start) {
        p.problem = "the header's end address lies before its start: no program";
      } else if (k + 1 >= recs.size() || next_header) {
        p.problem = "no data block found after the header";
      } else {
        ++k;
        p.data = Merge(recs[k].first, recs[k].second, p.start, (long)(p.end - p.start), time);
        if (!p.data.ok) {
          p.problem = "data block not readable: " + p.data.how;
        } else if (p.data.bytes.size() != p.end - p.start) {
          p.problem = "the data block holds " + std::to_string(p.data.bytes.size()) +
                      " bytes, the header announces " + std::to_string(p.end - p.start);
        } else {
          p.read = true;
          p.prg = {(uint8_t)(p.start & 0xFF), (uint8_t)(p.start >> 8)};
          p.prg.insert(p.prg.end(), p.data.bytes.begin(), p.data.bytes.end());
        }
      }
    } else if (p.has_header) {
      p.problem = "header block not readable: " + p.header.how;
      // Its data is still worth naming: the record behind it, unless a header.
      if (k + 1 < recs.size() && !MayBeHeader(recs[k + 1].first) && !MayBeHeader(recs[k + 1].second)) {
        ++k;
        p.data = Merge(recs[k].first, recs[k].second, 0, -1, time);
      }
    } else {
      p.data = Merge(recs[k].first, recs[k].second, 0, -1, time);
      p.problem = "a data block whose header is lost";
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string ProgramName(size_t number, const Program& p) {
  std::string s = std::to_string(number);
  if (p.has_header && p.header.ok) s += " \"" + p.name + "\"";
  return s;
}

// What a record's copies lost: every loss, up to a screenful of a tape
// that breaks everywhere.
constexpr size_t kMostLossLines = 12;

void PrintLosses(const Record& r) {
  for (size_t k = 0; k < r.losses.size() && k < kMostLossLines; ++k)
    printf("  %s\n", r.losses[k].c_str());
  if (r.losses.size() > kMostLossLines)
    printf("  (%zu more losses)\n", r.losses.size() - kMostLossLines);
}

// The header of a file that is not a program, in its place on the tape.
void PrintOtherFile(const Program& p) {
  printf("Header block (%s)\n", p.header.how.c_str());
  printf("  File type:     %u (%s)\n", p.type, kt::FileTypeName((int)p.type));
  printf("  Name:          \"%s\"\n", p.name.c_str());
  printf("Not a program; looking further\n");
}

void PrintProgram(size_t number, const Program& p, const TimeLine& time, bool verbose) {
  std::string line = "Program " + std::to_string(number) + ", " + WaveAt(time, p.wave) + ": ";
  if (p.has_header && p.header.ok) {
    line += "\"" + p.name + "\", " + kt::FileTypeName((int)p.type) + ", " + Hex(p.start, 4) +
            "-" + Hex(p.end, 4) + ", " + std::to_string(p.end >= p.start ? p.end - p.start : 0) +
            " bytes; ";
    if (p.read)
      line += p.header.agree && p.data.agree
                  ? "both copies agree"
                  : "read whole (header: " + p.header.how + "; data: " + p.data.how + ")";
    else
      line += "not read";
  } else {
    const Record& d = p.data;
    const Copy* c = d.first ? d.first : d.repeat;
    if (!p.has_header) {
      line += "a data block ";
    } else {
      line += "a header not readable";
      if (c) line += ", then a data block ";
    }
    if (c) {
      line += d.ok ? "of " + std::to_string(d.bytes.size()) + " bytes"
                   : "(" + std::to_string(c->bytes.size()) + " bytes read)";
      line += ", " + WaveAt(time, c->wave);
    }
    line += p.has_header ? "; not read" : ", whose header is lost; not written";
  }
  printf("%s\n", line.c_str());
  if (p.has_header && p.header.ok) {
    printf("Header block (%s)\n", p.header.how.c_str());
    printf("  File type:     %u (%s)\n", p.type, kt::FileTypeName((int)p.type));
    printf("  Start address: %s\n", Hex(p.start, 4).c_str());
    printf("  End address:   %s\n", Hex(p.end, 4).c_str());
    printf("  Name:          \"%s\"\n", p.name.c_str());
  } else if (p.has_header) {
    printf("Header block not readable (%s): %s\n",
           CopyInfo(p.header.first ? p.header.first : p.header.repeat, time).c_str(),
           p.header.how.c_str());
  }
  PrintLosses(p.header);
  if (p.read) {
    printf("Data block (%s): %zu bytes\n", p.data.how.c_str(), p.data.bytes.size());
  } else if (p.data.first || p.data.repeat) {
    if (verbose || p.has_header) {
      printf("  data, first copy: %s\n", CopyInfo(p.data.first, time).c_str());
      printf("  data, repeat:     %s\n", CopyInfo(p.data.repeat, time).c_str());
    }
  }
  PrintLosses(p.data);
  if (!p.read && !p.problem.empty() && p.has_header && p.header.ok)
    printf("Program %zu: %s; not written\n", number, p.problem.c_str());
}

void PrintSection(const Span& s, const std::vector<uint8_t>& data, const TimeLine& time) {
  const std::vector<uint8_t> waves(data.begin() + (long)s.first, data.begin() + (long)s.end);
  const Figures f = Measure(waves);
  std::string peaks;
  for (size_t i = 0; i < f.peaks.size() && i < 6; ++i) {
    char b[64];
    snprintf(b, sizeof b, "%s %.1f (width %.1f)", i ? "," : "", f.peaks[i].units, f.peaks[i].width);
    peaks += b;
  }
  printf("Other format from %s to %s: %zu waves, peaks%s: %s\n", WaveAt(time, s.first).c_str(),
         WaveAt(time, s.end).c_str(), s.end - s.first, peaks.empty() ? " none" : peaks.c_str(),
         s.label.c_str());
}

void PrintStats(const Figures& f) {
  const char* names[3] = {"short", "medium", "long"};
  printf("Waves: %ld (", f.waves);
  for (int k = 0; k < 3; ++k) {
    printf("%s %ld", names[k], f.in_class[k]);
    if (f.in_class[k]) printf(", mean %.1f", f.mean[k]);
    printf("; ");
  }
  printf("pauses %ld; out of range %ld)\n", f.pauses, f.out_of_range);
  if (f.peaks.empty()) return;
  printf("Peaks:");
  for (size_t i = 0; i < f.peaks.size(); ++i)
    printf("%s %.1f (width %.1f)", i ? "," : "", f.peaks[i].units, f.peaks[i].width);
  printf("\n");
}

// The cause a diagnosis names: "polarity or pairing" of "Diagnosis:
// polarity or pairing. ...".
std::string CauseName(const std::string& diagnosis) {
  const size_t colon = diagnosis.find(": ");
  const size_t stop = diagnosis.find('.', colon);
  return diagnosis.substr(colon + 2, stop - colon - 2);
}

struct Options {
  bool verbose = false;
  std::string plot, all, in, out;
  bool out_named = false;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> names;
  auto usage = [] {
    fputs(kUsage, stderr);
    exit(1);
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v") {
      o.verbose = true;
    } else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--plot" || a == "--all") {
      if (i + 1 >= argc) usage();
      (a == "--plot" ? o.plot : o.all) = argv[++i];
    } else {
      names.push_back(a);
    }
  }
  if (names.empty() || names.size() > 2) usage();
  o.in = names[0];
  o.out_named = names.size() > 1;
  o.out = o.out_named ? names[1] : DefaultOutput(o.in);
  return o;
}

// The folder for --all, made when missing.
void MakeFolder(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) cli::Die(QuoteName(dir) + " is not a folder");
    return;
  }
  if (mkdir(dir.c_str(), 0777) != 0)
    cli::Die("cannot create folder " + QuoteName(dir) + " (" + strerror(errno) + ")");
  printf("Made folder %s\n", QuoteName(dir).c_str());
}

int Run(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  const TapFile tap = ReadTap(o.in);
  const std::vector<uint8_t>& data = tap.waves;
  if (tap.beyond)
    printf("Note: the file holds more waves than a TAP can (%llu); the rest is not read\n",
           (unsigned long long)kMostWaves);
  else if (tap.stated != data.size())
    printf("Note: the TAP header states %llu waves, the file holds %zu; all are read\n",
           (unsigned long long)tap.stated, data.size());

  const TimeLine time(data);
  Decoder dec(data);
  const std::vector<Copy> copies = dec.Copies();
  const std::vector<Span> sections = OtherSections(data, copies);

  // The figures of the Kernal's waves alone: a section in another format
  // has peaks of its own.
  Figures figures;
  if (sections.empty()) {
    figures = Measure(data);
  } else {
    std::vector<uint8_t> kernal;
    size_t from = 0;
    for (const Span& s : sections) {
      kernal.insert(kernal.end(), data.begin() + (long)from, data.begin() + (long)s.first);
      from = s.end;
    }
    kernal.insert(kernal.end(), data.begin() + (long)from, data.end());
    figures = Measure(kernal);
  }
  PrintStats(figures);
  if (o.verbose)
    for (const Copy& c : copies)
      printf("  block, %s: %s\n", c.which == 1 ? "first copy" : c.which == 2 ? "repeat" : "copy ?",
             CopyInfo(&c, time).c_str());

  // The programs, each numbered, with the other files' headers and the
  // sections in another format in their places.
  std::vector<Program> programs;
  size_t next_section = 0;
  size_t read = 0;
  for (Program& p : Programs(copies, time)) {
    while (next_section < sections.size() && sections[next_section].first < p.wave)
      PrintSection(sections[next_section++], data, time);
    if (p.other_file) {
      PrintOtherFile(p);
      continue;
    }
    PrintProgram(programs.size() + 1, p, time, o.verbose);
    read += p.read;
    programs.push_back(std::move(p));
  }
  while (next_section < sections.size()) PrintSection(sections[next_section++], data, time);

  std::string verdict;  // for the picture's title
  if (programs.size() == 1) {
    const Program& p = programs[0];
    verdict = p.read ? "decoded: \"" + p.name + "\", " + std::to_string(p.prg.size() - 2) + " bytes"
              : p.has_header && p.header.ok ? "not decoded: \"" + p.name + "\""
                                            : "not decoded";
  }
  if (programs.empty()) {
    printf("0 programs: no readable program header found in %s (%zu blocks seen)\n",
           QuoteName(o.in).c_str(), copies.size());
    verdict = "not decoded";
  } else {
    std::string line = std::to_string(programs.size()) +
                       (programs.size() == 1 ? " program, " : " programs, ") +
                       std::to_string(read) + " read";
    if (programs.size() > 1) verdict = line;
    if (read < programs.size()) {
      line += "; not read:";
      bool first = true;
      for (size_t k = 0; k < programs.size(); ++k)
        if (!programs[k].read) {
          line += (first ? " " : ", ") + ProgramName(k + 1, programs[k]);
          first = false;
        }
    }
    printf("%s\n", line.c_str());
  }
  const bool whole = !programs.empty() && read == programs.size();

  // The breaks of the format, outside the other sections.
  std::vector<Fault> faults;
  size_t dead_pilots = 0;
  for (const Fault& f : dec.Breaks()) {
    if (Inside(sections, f.wave)) continue;
    faults.push_back(f);
    dead_pilots += f.what == kDeadPilot;
  }
  for (const Copy& c : copies)
    for (const Fault& f : c.faults) faults.push_back({f.wave, f.what + " in " + CopyLabel(c)});
  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault& a, const Fault& b) { return a.wave < b.wave; });

  Reading reading;
  reading.blocks = copies.size();
  reading.dead_pilots = dead_pilots;
  reading.programs = programs.size();
  reading.programs_read = read;
  reading.other_sections = sections;
  for (size_t k = 0; k < programs.size(); ++k)
    for (const Record* r : {&programs[k].header, &programs[k].data}) {
      for (Dropout d : r->dropouts) {
        d.program = (int)k + 1;
        reading.dropouts.push_back(d);
      }
      reading.cut_short = reading.cut_short || r->cut_short;
    }

  std::string cause;
  if (!whole) {
    if (!faults.empty())
      printf("First error: %s, %s (%zu in all)\n", WaveAt(time, faults[0].wave).c_str(),
             faults[0].what.c_str(), faults.size());
    const std::vector<std::string> causes = Diagnose(figures, reading);
    for (const std::string& c : causes) printf("%s\n", c.c_str());
    if (causes.empty()) {
      printf("Diagnosis: local damage. The wave lengths look like a good recording's: the "
             "tape is damaged only in places (see the errors above). Record that part of "
             "the tape again, or try another copy of it.\n");
    } else {
      cause = CauseName(causes[0]);
    }
  } else if (const std::string note = SpeedNote(figures); !note.empty()) {
    printf("%s\n", note.c_str());
  }

  if (!o.plot.empty()) {
    Picture p;
    const std::string base = std::filesystem::path(o.in).filename().string();
    p.verdict = programs.empty() ? "not decodable"
                : std::to_string(read) + " of " + std::to_string(programs.size()) + " read";
    p.cause = cause;
    p.title = base + " \u00b7 " + Clock(time.Total()) + " \u00b7 " + verdict +
              (cause.empty() ? "" : " (" + cause + ")");
    p.waves = &data;
    p.time = &time;
    p.figures = &figures;
    for (size_t k = 0; k < programs.size(); ++k)
      for (const Record* r : {&programs[k].header, &programs[k].data}) {
        for (const Copy* c : {r->first, r->repeat}) {
          if (!c) continue;
          Mark m{c->wave, c->end, CopyLabel(*c), r == &programs[k].header && programs[k].has_header};
          m.damaged = !c->ended || c->bad_waves || c->bad_parity || !c->gaps.empty();
          m.program = (int)k + 1;
          p.blocks.push_back(m);
        }
        p.recovered.insert(p.recovered.end(), r->recovered.begin(), r->recovered.end());
      }
    std::sort(p.blocks.begin(), p.blocks.end(),
              [](const Mark& a, const Mark& b) { return a.first < b.first; });
    p.faults = faults;
    p.other_sections = sections;
    const std::string error = tapetools::WriteOutput(o.plot, Svg(p), tap.id, "<?xml");
    if (!error.empty()) cli::Die(error);
    printf("Drew %s\n", QuoteName(o.plot).c_str());
  }

  // The first program to OUTPUT.PRG; with --all, only when it is named.
  if ((o.all.empty() || o.out_named) && !programs.empty() && programs[0].read) {
    const std::vector<uint8_t>& prg = programs[0].prg;
    const std::string error =
        tapetools::WriteOutput(o.out, std::string(prg.begin(), prg.end()), tap.id, "");
    if (!error.empty()) cli::Die(error);
    printf("Wrote %s (%zu bytes)\n", QuoteName(o.out).c_str(), prg.size());
  }
  if (!o.all.empty() && read > 0) {
    MakeFolder(o.all);
    for (size_t k = 0; k < programs.size(); ++k) {
      const Program& p = programs[k];
      if (!p.read) continue;
      char nn[32];
      snprintf(nn, sizeof nn, "%02zu", k + 1);
      const std::string path = (std::filesystem::path(o.all) /
                                (std::string(nn) + (p.safe.empty() ? "" : "-" + p.safe) + ".prg"))
                                   .string();
      const std::string error =
          tapetools::WriteOutput(path, std::string(p.prg.begin(), p.prg.end()), tap.id, "");
      if (!error.empty()) cli::Die(error);
      printf("Wrote %s (%zu bytes)\n", QuoteName(path).c_str(), p.prg.size());
    }
  }
  return whole ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  tapetools::PrepareOutputs("tapdecode: ");
  return cli::Main("tapdecode", [&] { return Run(argc, argv); });
}
