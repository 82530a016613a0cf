// The TAP decoder's block reader: the waves read as the Kernal's bytes,
// copies of records found and read, and the two copies of a record merged
// into its bytes (the report and the programs are tapdecode.cpp's).
//
// Waves are classified by fixed thresholds into short, medium and long (see
// kernaltape.h); bytes are framed by their start pair and checked for odd
// parity. Behind a damaged byte or a dropout the reader finds the byte
// markers again and counts the bytes the stretch swallowed from its length;
// where the TAP keeps too little of it to count (a pause, a long stretch of
// noise), the record's end or the other copy places what follows, so that
// every byte read keeps its place in the record. Each record's two copies
// are then merged byte by byte, the first copy preferred, and the result
// checked against the record's checksum; where the copies disagree on a
// byte both read, the other copy's value is tried against the checksum too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tapdecode.h"

namespace tapdecode {

namespace {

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
// A header copy damaged, or read on into its repeat, holds about a header's
// bytes: up to this many more or fewer.
constexpr size_t kHeaderSlack = 16;

constexpr size_t kNoWave = ~(size_t)0;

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
      d.cut = p->copy->cut && e + 1 == len;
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

}  // namespace

std::string Hex(unsigned v, int digits) {
  char b[16];
  snprintf(b, sizeof b, "$%0*X", digits, v);
  return b;
}

std::vector<Copy> ReadCopies(const std::vector<uint8_t>& waves, std::vector<Fault>& breaks) {
  Decoder dec(waves);
  std::vector<Copy> copies = dec.Copies();
  breaks = dec.Breaks();
  return copies;
}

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

}  // namespace tapdecode
