// tapdecode: reads a TAP image (version 0) of a Commodore 64 cassette side
// and every program the Kernal saved on it: prints each header and how it
// was read and writes the programs back out as PRG files (two-byte load
// address, then the bytes).
//
// The blocks are read and their copies merged in tapblocks.cpp; here the
// records are paired into programs, stretches of waves in another format
// (the fast loaders of most commercial tapes) are set apart as sections of
// their own, named, not decoded and left out of the figures, and the
// report is printed. Every place named in it is a wave and its time in the
// tape; a tape that does not decode gets the causes its figures point to,
// and --plot draws them (tapfigures.cpp, tapplot.cpp).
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
#include "littleendian.h"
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
    "Copies damaged at different places are merged byte by byte, also across\n"
    "dropouts; sections in another format are named and left out of the figures.\n"
    "A tape that does not decode gets its first error and the likeliest cause\n"
    "(polarity or pairing, speed, noise, dropouts, a recording too slow, a pilot\n"
    "tone only, silence), with the tapeprep command that mends it first, then\n"
    "the sox line for a VOC made without tapeprep.\n"
    "Exit status: 0 every program found read whole, 1 usage or file error,\n"
    "2 a program not read whole (the others are still written) or none found.\n";

constexpr const char* kOtherFormat =
    "not in the Kernal's format (a fast loader's, or another machine's), not decoded";


// The most waves a TAP holds: its length field has 32 bits.
constexpr uint64_t kMostWaves = 0xFFFFFFFFu;

// A stretch outside the Kernal's blocks is a section in another format when
// at least this many of its waves are in range and not of the Kernal's
// lengths on this tape (within kKernalReach of their means).
constexpr size_t kMinSectionWaves = 256;
constexpr double kKernalReach = 0.10;

// A copy with no countdown to tell it by is the repeat of the copy before it
// when it starts within this many waves of that copy's end.
constexpr size_t kRepeatReach = 400;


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

// "header 1 \"NAME\"", "data 2": `header` says what its record is, which
// the copy's own bytes may not show when it is damaged.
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
  t.stated = GetLE(head + 16, 4);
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

// Whether the copy `c` may be of a record of `len` bytes (the checksum
// included): about that many when it read its end, at most about that many
// when it did not.
bool FitsLength(const Copy* c, size_t len) {
  if (c == nullptr) return false;
  const size_t size = c->bytes.size(), slack = 16;
  return c->ended ? size + slack >= len && size <= len + slack : size <= len + slack;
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
      p.start = GetLE(hb + kt::kHeaderStart, 2);
      p.end = GetLE(hb + kt::kHeaderEnd, 2);
      p.name = PetsciiName(hb + kt::kHeaderName);
      p.safe = SafeName(hb + kt::kHeaderName);
      // The next record is the data, unless it is a header itself and not
      // of the data's length (a short program's bytes may start with a
      // file type too).
      const size_t len = p.end >= p.start ? p.end - p.start + 1 : 0;
      const bool next_header = k + 1 < recs.size() &&
                               (MayBeHeader(recs[k + 1].first) || MayBeHeader(recs[k + 1].second)) &&
                               !FitsLength(recs[k + 1].first, len) && !FitsLength(recs[k + 1].second, len);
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
  std::vector<Fault> breaks;
  const std::vector<Copy> copies = ReadCopies(data, breaks);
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
  std::vector<size_t> header_copies;  // first waves of the header records' copies
  for (Program& p : Programs(copies, time)) {
    while (next_section < sections.size() && sections[next_section].first < p.wave)
      PrintSection(sections[next_section++], data, time);
    if (p.has_header)
      for (const Copy* c : {p.header.first, p.header.repeat})
        if (c) header_copies.push_back(c->wave);
    if (p.other_file) {
      PrintOtherFile(p);
      continue;
    }
    PrintProgram(programs.size() + 1, p, time, o.verbose);
    read += p.read;
    programs.push_back(std::move(p));
  }
  while (next_section < sections.size()) PrintSection(sections[next_section++], data, time);

  // The picture's verdict: the program read, or the summary line.
  std::string verdict;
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
  for (const Fault& f : breaks) {
    if (Inside(sections, f.wave)) continue;
    faults.push_back(f);
    dead_pilots += f.what == kDeadPilot;
  }
  // A copy is labelled by the record the programs made of it: a header copy
  // damaged in its type byte or its length is still a header.
  auto label = [&](const Copy& c) {
    const bool header =
        LooksLikeHeader(c) ||
        std::find(header_copies.begin(), header_copies.end(), c.wave) != header_copies.end();
    return CopyLabel(c, header);
  };
  for (const Copy& c : copies)
    for (const Fault& f : c.faults) faults.push_back({f.wave, f.what + " in " + label(c)});
  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault& a, const Fault& b) { return a.wave < b.wave; });

  Reading reading;
  reading.blocks = copies.size();
  reading.dead_pilots = dead_pilots;
  reading.programs = programs.size();
  reading.programs_read = read;
  reading.other_sections = sections;
  for (const Fault& f : faults) reading.errors.push_back(f.wave);
  reading.time = &time;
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

  if (!o.plot.empty()) {
    Picture p;
    const std::string base = std::filesystem::path(o.in).filename().string();
    p.title = base + " \u00b7 " + Clock(time.Total());
    p.verdict = verdict;
    p.cause = cause;
    p.waves = &data;
    p.time = &time;
    p.figures = &figures;
    for (size_t k = 0; k < programs.size(); ++k)
      for (const Record* r : {&programs[k].header, &programs[k].data}) {
        for (const Copy* c : {r->first, r->repeat}) {
          if (!c) continue;
          const bool header = r == &programs[k].header && programs[k].has_header;
          Mark m{c->wave, c->end, CopyLabel(*c, header), header};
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
