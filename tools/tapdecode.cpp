// tapdecode: reads a TAP image (version 0) of a Commodore 64 cassette that
// holds a program saved by the Kernal, prints its header and writes the
// program back out as a PRG file (two-byte load address, then the bytes).
//
// Waves are classified by fixed thresholds into short, medium and long (see
// kernaltape.h); bytes are framed by their start pair and checked for odd
// parity; each record's two copies are merged byte by byte, the first copy
// preferred, and the result checked against the record's checksum. Where
// the copies disagree on a byte both read, the other copy's value is tried
// against the checksum too.
//
// Every place named in the report is a wave and its time in the tape; a
// tape that does not decode gets the causes its figures point to, and
// --plot draws them (tapfigures.cpp, tapplot.cpp).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/le.h"
#include "kernaltape.h"
#include "output.h"
#include "tapdecode.h"
#include "vordaxil.h"  // ChangeFileExtension: one rule for file names across the project

using namespace tapdecode;

namespace {

const char kUsage[] =
    "Usage: tapdecode [-v] [--plot FILE.svg] FILE.TAP [OUTPUT.PRG]\n"
    "Prints the header of the first program on the tape and writes the program\n"
    "to OUTPUT.PRG (default: FILE with the extension prg). -v lists every block;\n"
    "--plot draws the wave lengths and the blocks found into an SVG picture.\n"
    "A tape that does not decode gets its first error and the likeliest cause\n"
    "(polarity or pairing, speed, noise, dropouts, a recording too slow, a pilot\n"
    "tone only, silence), with the tapeprep command that mends it first, then\n"
    "the sox line for a VOC made without tapeprep.\n"
    "Exit status: 0 program written, 1 usage or file error, 2 not decodable.\n";

constexpr const char* kDeadPilot = "a pilot tone that ends without a byte start";

// A run of at least this many short waves counts as a pilot, a gap or a
// trailer: a block may start behind it.
constexpr size_t kMinLeader = 32;
// How far past a damaged byte to look for the next byte start.
constexpr size_t kResyncReach = 3 * kt::kWavesPerByte;

constexpr int kBadWave = -1;    // a wave of the wrong class inside the byte
constexpr int kBadParity = -2;  // framed, but the parity bit disagrees

struct Record {
  const Copy* first = nullptr;
  const Copy* repeat = nullptr;
  std::vector<uint8_t> bytes;  // the bytes, checksum removed, when `ok`
  bool ok = false;
  std::string how;             // which copy was used, or what went wrong
};

class Decoder {
 public:
  explicit Decoder(const std::vector<uint8_t>& data) : data_(data) {
    for (uint8_t v : data) waves_.push_back(Classify(v));
  }

  std::vector<Copy> Copies() {
    std::vector<Copy> out;
    size_t i = 0, n = waves_.size();
    while (i < n) {
      size_t run = 0;
      while (i < n && waves_[i] == kS) ++run, ++i;
      if (run >= kMinLeader && IsFrame(i, kM)) {
        Copy c = ReadCopy(i);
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
  // The next byte's worth of waves are all of the format's lengths: a
  // pilot that runs into noise or silence is no break.
  bool LooksLikeSignal(size_t i) const {
    if (i + kt::kWavesPerByte > waves_.size()) return false;
    for (size_t k = i; k < i + kt::kWavesPerByte; ++k)
      if (waves_[k] == kPause || waves_[k] == kOther) return false;
    return true;
  }

  bool IsFrame(size_t i, Wave second) const {
    return i + 1 < waves_.size() && waves_[i] == kL && waves_[i + 1] == second;
  }
  bool IsStartOrEnd(size_t i) const { return IsFrame(i, kM) || IsFrame(i, kS); }

  // The byte whose start pair is at i, or kBadWave / kBadParity.
  int ReadByte(size_t i) const {
    if (i + kt::kWavesPerByte > waves_.size() || !IsFrame(i, kM)) return kBadWave;
    int v = 0, parity = 0;
    for (int k = 0; k < 9; ++k) {
      Wave a = waves_[i + 2 + 2 * k], b = waves_[i + 3 + 2 * k];
      int bit;
      if (a == kS && b == kM) bit = 0;
      else if (a == kM && b == kS) bit = 1;
      else return kBadWave;
      if (k < 8) v |= bit << k;
      else parity = bit;
    }
    return kt::ParityBit((uint8_t)v) == parity ? v : kBadParity;
  }

  // Reads the copy whose first byte starts at i; leaves i behind it.
  Copy ReadCopy(size_t& i) {
    Copy c;
    c.wave = i;
    std::vector<int> all;
    const size_t n = waves_.size();
    while (i + 1 < n) {
      if (IsFrame(i, kS)) {
        c.ended = true;
        i += 2;
        break;
      }
      int v = ReadByte(i);
      if (v >= 0) {
        all.push_back(v);
        i += kt::kWavesPerByte;
        continue;
      }
      // A misread wave keeps the count of waves: the next byte starts where
      // it should. A wave lost or split moves it; look a little further and
      // count the bytes the stretch would have held.
      size_t next = 0;
      if (IsStartOrEnd(i + kt::kWavesPerByte)) {
        next = i + kt::kWavesPerByte;
      } else {
        for (size_t q = i + 1; q < n && q <= i + kResyncReach; ++q) {
          if (IsFrame(q, kS) || ReadByte(q) >= 0) {
            next = q;
            break;
          }
        }
      }
      if (next == 0) break;  // no byte ahead: the block is cut short
      size_t lost = (next - i + kt::kWavesPerByte / 2) / kt::kWavesPerByte;
      if (lost == 0) lost = 1;
      (v == kBadParity ? c.bad_parity : c.bad_waves) += 1;
      c.faults.push_back({i, v == kBadParity ? "a parity error" : "a framing error"});
      all.insert(all.end(), lost, -1);
      i = next;
    }
    c.end = std::min(i, n);
    // The countdown tells the first copy from the repeat.
    int first = 0, repeat = 0;
    for (int k = 0; k < kt::kCountdownLen && k < (int)all.size(); ++k) {
      first += all[k] == kt::kCountdownFirst - k;
      repeat += all[k] == kt::kCountdownRepeat - k;
    }
    c.which = first > repeat ? 1 : repeat > first ? 2 : 0;
    if (all.size() > (size_t)kt::kCountdownLen)
      c.bytes.assign(all.begin() + kt::kCountdownLen, all.end());
    return c;
  }

  const std::vector<uint8_t>& data_;
  std::vector<Wave> waves_;
  std::vector<Fault> breaks_;
};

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

// Whole, of the expected length (when known, -1 when not), with its checksum
// right: the bytes without the checksum.
bool Good(const Copy* c, long expect, std::vector<uint8_t>& out) {
  if (c == nullptr || !c->ended || c->bytes.empty()) return false;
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

// Disagreements between the copies beyond this many are not settled: the
// choices grow as two to their number, and an 8-bit checksum can tell only
// a few of them apart.
constexpr size_t kMostDisagreements = 12;

// `address` is where the record's first byte loads (~0u for a header), for
// the messages; `expect` its length when known, else -1.
Record Merge(const Copy* first, const Copy* repeat, unsigned address, long expect) {
  Record r;
  r.first = first;
  r.repeat = repeat;
  if (Good(first, expect, r.bytes)) {
    r.ok = true;
    r.how = repeat ? "first copy" : "first copy (no repeat found)";
    return r;
  }
  if (Good(repeat, expect, r.bytes)) {
    r.ok = true;
    r.how = first ? "repeat (the first copy is damaged)" : "repeat (no first copy found)";
    return r;
  }
  // Neither copy is whole: take each byte from whichever copy read it.
  const Copy* a = first ? first : repeat;
  const Copy* b = first ? repeat : nullptr;
  // The header tells the length; otherwise a copy that reached its
  // end-of-data marker does.
  size_t len = a->bytes.size();
  if (b && !a->ended && (b->ended || b->bytes.size() > len)) len = b->bytes.size();
  if (expect >= 0) len = (size_t)expect + 1;
  std::string from = b ? "both copies" : (first ? "the first copy (no repeat found)"
                                                : "the repeat (no first copy found)");
  size_t longest = std::max(a->bytes.size(), b ? b->bytes.size() : 0);
  if (longest < len) {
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

// Whether copies[k] is a header: it looks like one, or its twin (the other
// copy of the same record) does, so that damage to its type byte or its
// length leaves a header a header.
bool IsHeader(const std::vector<Copy>& copies, size_t k) {
  if (LooksLikeHeader(copies[k])) return true;
  if (copies[k].which == 1 && k + 1 < copies.size() && copies[k + 1].which == 2)
    return LooksLikeHeader(copies[k + 1]);
  if (copies[k].which == 2 && k > 0 && copies[k - 1].which == 1) return LooksLikeHeader(copies[k - 1]);
  return false;
}

std::string CopyLabel(const Copy& c, bool header) {
  std::string s = header ? "header" : "data";
  s += c.which == 1 ? " 1" : c.which == 2 ? " 2" : " ?";
  if (header && c.bytes.size() >= (size_t)(kt::kHeaderName + kt::kNameLen)) {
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

std::vector<uint8_t> ReadAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = (bool)in;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string DefaultOutput(const std::string& in) {
  std::string out = in;
  ChangeFileExtension(out, "prg");
  return out;
}

// Reads the first program out of the copies and prints what it finds.
// Returns 0 with the PRG file's bytes in `prg`, or 2; `verdict` says what
// came of it.
int Decode(const std::vector<Copy>& copies, const TimeLine& time, const std::string& in,
           bool verbose, std::vector<uint8_t>& prg, std::string& verdict) {
  verdict = "not decoded";
  // Pair each first copy with the repeat that follows it.
  std::vector<std::pair<const Copy*, const Copy*>> recs;
  for (size_t k = 0; k < copies.size(); ++k) {
    const Copy* c = &copies[k];
    if (c->which != 2 && k + 1 < copies.size() && copies[k + 1].which == 2) {
      recs.push_back({c, &copies[k + 1]});
      ++k;
    } else if (c->which == 2) {
      recs.push_back({nullptr, c});
    } else {
      recs.push_back({c, nullptr});
    }
  }

  // The first header, and the data record behind it.
  for (size_t k = 0; k < recs.size(); ++k) {
    Record h = Merge(recs[k].first, recs[k].second, ~0u, -1);
    if (!h.ok) {
      printf("Block %zu (%s): not readable: %s\n", k + 1,
             CopyInfo(recs[k].first ? recs[k].first : recs[k].second, time).c_str(),
             h.how.c_str());
      continue;
    }
    if (h.bytes.size() != kt::kHeaderLen || h.bytes[0] < kt::kRelocatable ||
        h.bytes[0] > kt::kEndOfTape) {
      printf("Block %zu: %zu bytes without a header in front; skipped\n", k + 1, h.bytes.size());
      continue;
    }
    const uint8_t* hb = h.bytes.data();
    unsigned type = hb[kt::kHeaderType];
    unsigned start = tapetools::GetLE(hb + kt::kHeaderStart, 2);
    unsigned end = tapetools::GetLE(hb + kt::kHeaderEnd, 2);
    const std::string name = PetsciiName(hb + kt::kHeaderName);
    printf("Header block (%s)\n", h.how.c_str());
    printf("  File type:     %u (%s)\n", type, kt::FileTypeName((int)type));
    printf("  Start address: %s\n", Hex(start, 4).c_str());
    printf("  End address:   %s\n", Hex(end, 4).c_str());
    printf("  Name:          \"%s\"\n", name.c_str());
    if (type != kt::kRelocatable && type != kt::kAbsolute) {
      printf("Not a program; looking further\n");
      continue;
    }
    verdict = "not decoded: \"" + name + "\"";
    if (end < start) {
      printf("tapdecode: the header's end address lies before its start: no program\n");
      return 2;
    }
    if (k + 1 >= recs.size()) {
      printf("tapdecode: no data block found after the header: no program written\n");
      return 2;
    }
    Record d = Merge(recs[k + 1].first, recs[k + 1].second, start, (long)(end - start));
    if (verbose || !d.ok) {
      printf("  data, first copy: %s\n", CopyInfo(d.first, time).c_str());
      printf("  data, repeat:     %s\n", CopyInfo(d.repeat, time).c_str());
    }
    if (!d.ok) {
      printf("tapdecode: data block not readable: %s; no program written\n", d.how.c_str());
      return 2;
    }
    if (d.bytes.size() != end - start) {
      printf("tapdecode: the data block holds %zu bytes, the header announces %u: "
             "no program written\n", d.bytes.size(), end - start);
      return 2;
    }
    printf("Data block (%s): %zu bytes\n", d.how.c_str(), d.bytes.size());
    prg.clear();
    prg.push_back((uint8_t)(start & 0xFF));
    prg.push_back((uint8_t)(start >> 8));
    prg.insert(prg.end(), d.bytes.begin(), d.bytes.end());
    verdict = "decoded: \"" + name + "\", " + std::to_string(d.bytes.size()) + " bytes";
    return 0;
  }
  printf("tapdecode: no readable program header found in %s (%zu blocks seen)\n", in.c_str(),
         copies.size());
  return 2;
}

// The cause a diagnosis names: "polarity or pairing" of "Diagnosis:
// polarity or pairing. ...".
std::string CauseName(const std::string& diagnosis) {
  const size_t colon = diagnosis.find(": ");
  const size_t stop = diagnosis.find('.', colon);
  return diagnosis.substr(colon + 2, stop - colon - 2);
}

int Run(int argc, char** argv) {
  bool verbose = false;
  std::string plot;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v") verbose = true;
    else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--plot") {
      if (i + 1 >= argc) {
        fputs(kUsage, stderr);
        return 1;
      }
      plot = argv[++i];
    } else names.push_back(a);
  }
  if (names.empty() || names.size() > 2) {
    fputs(kUsage, stderr);
    return 1;
  }
  const std::string in = names[0];
  const std::string out = names.size() > 1 ? names[1] : DefaultOutput(in);

  if (std::filesystem::is_directory(in)) {  // it opens like a file; reading it fails
    fprintf(stderr, "tapdecode: %s is a folder, not a file\n", in.c_str());
    return 1;
  }
  bool opened;
  std::vector<uint8_t> file = ReadAll(in, opened);
  if (!opened) {
    fprintf(stderr, "tapdecode: cannot open %s\n", in.c_str());
    return 1;
  }
  const FileIdentity input = tapetools::Identify(in);
  if (file.size() < 20 || std::string(file.begin(), file.begin() + 12) != "C64-TAPE-RAW") {
    fprintf(stderr, "tapdecode: %s is not a TAP image\n", in.c_str());
    return 1;
  }
  if (file[12] != 0) {
    fprintf(stderr, "tapdecode: %s is a TAP image of version %d; only version 0 is read\n",
            in.c_str(), file[12]);
    return 1;
  }
  size_t stated = tapetools::GetLE(&file[16], 4);
  std::vector<uint8_t> data(file.begin() + 20, file.end());
  if (stated != data.size())
    printf("Note: the TAP header states %zu waves, the file holds %zu; all are read\n", stated,
           data.size());

  const Figures figures = Measure(data);
  const TimeLine time(data);
  PrintStats(figures);
  Decoder dec(data);
  const std::vector<Copy> copies = dec.Copies();
  if (verbose)
    for (const Copy& c : copies)
      printf("  block, %s: %s\n", c.which == 1 ? "first copy" : c.which == 2 ? "repeat" : "copy ?",
             CopyInfo(&c, time).c_str());

  std::string verdict;
  std::vector<uint8_t> prg;
  const int status = Decode(copies, time, in, verbose, prg, verdict);

  std::string cause;  // the likeliest, for the picture's title
  std::vector<Fault> faults = dec.Breaks();
  std::vector<std::string> labels;
  for (size_t k = 0; k < copies.size(); ++k) {
    labels.push_back(CopyLabel(copies[k], IsHeader(copies, k)));
    for (const Fault& f : copies[k].faults) faults.push_back({f.wave, f.what + " in " + labels[k]});
  }
  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault& a, const Fault& b) { return a.wave < b.wave; });
  if (status != 0) {
    if (!faults.empty())
      printf("First error: %s, %s (%zu in all)\n", WaveAt(time, faults[0].wave).c_str(),
             faults[0].what.c_str(), faults.size());
    Reading reading;
    reading.blocks = copies.size();
    for (const Fault& f : dec.Breaks()) reading.dead_pilots += f.what == kDeadPilot;
    for (const Fault& f : faults) reading.errors.push_back(f.wave);
    reading.time = &time;
    const std::vector<std::string> causes = Diagnose(figures, reading);
    for (const std::string& c : causes) printf("%s\n", c.c_str());
    if (causes.empty()) {
      cause = "local damage";
      printf("Diagnosis: local damage. The wave lengths look like a good recording's: the "
             "tape is damaged only in places (see the errors above). Record that part of "
             "the tape again, or try another copy of it.\n");
    } else {
      cause = CauseName(causes[0]);
    }
  } else if (const std::string note = SpeedNote(figures); !note.empty()) {
    printf("%s\n", note.c_str());
  }

  if (!plot.empty()) {
    Picture p;
    const std::string base = std::filesystem::path(in).filename().string();
    p.title = base + " \u00b7 " + Clock(time.Total());
    p.verdict = verdict;
    p.cause = cause;
    p.waves = &data;
    p.time = &time;
    p.figures = &figures;
    for (size_t k = 0; k < copies.size(); ++k) {
      const Copy& c = copies[k];
      p.blocks.push_back({c.wave, c.end, labels[k], IsHeader(copies, k),
                          !c.faults.empty() || !c.ended});
    }
    p.faults = faults;
    const std::string error = tapetools::WriteOutput(plot, Svg(p), input, "<?xml");
    if (!error.empty()) {
      fprintf(stderr, "tapdecode: %s\n", error.c_str());
      return 1;
    }
    printf("Drew %s\n", plot.c_str());
  }
  if (status == 0) {
    const std::string error =
        tapetools::WriteOutput(out, std::string(prg.begin(), prg.end()), input, "");
    if (!error.empty()) {
      fprintf(stderr, "tapdecode: %s\n", error.c_str());
      return 1;
    }
    printf("Wrote %s (%zu bytes)\n", out.c_str(), prg.size());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever goes wrong ends in one error line, never in an abort.
  tapetools::PrepareOutputs("tapdecode: ");
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "tapdecode: %s\n", e.what());
    return 1;
  }
}
