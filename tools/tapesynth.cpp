// tapesynth: the audio of a program saved to a Commodore 64 cassette.
//
// Reads a PRG file (two-byte load address, then the bytes) and writes the
// recording a tape deck would make of the Kernal saver's signal, as 8-bit
// unsigned mono PCM in a VOC file and/or a WAV file, and the ideal TAP image
// of the same tape. The tape layout is described in kernaltape.h.
//
// The signal: each wave is two half-waves of equal length, the first above
// the mid-line (128) and the second below it, unless --invert swaps them.
// Silence before and after the tape sits at 128.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "kernaltape.h"

namespace kt = kernaltape;

namespace {

const char kUsage[] =
    "Usage: tapesynth [options] PROGRAM.PRG\n"
    "Writes the cassette recording of PROGRAM.PRG as the C64 Kernal saves it.\n"
    "Outputs (at least one):\n"
    "  --voc FILE       VOC file, 8-bit unsigned mono\n"
    "  --wav FILE       WAV file, 8-bit unsigned mono\n"
    "  --tap FILE       the ideal TAP image (version 0) of the same tape\n"
    "Tape:\n"
    "  --name NAME      file name on tape (default: the PRG's name, upper case)\n"
    "  --type N         header file type: 1 relocatable (default), 3 non-relocatable\n"
    "Signal:\n"
    "  --rate HZ        sampling rate, 8000 to 48000 (default 44100)\n"
    "  --shape S        square or smooth (half-sines; the default)\n"
    "  --invert         start each wave with its low half instead of its high half\n"
    "  --level N        peak distance from the mid-line, 1 to 127 (default 100)\n"
    "  --dc N           DC offset added to every sample, -127 to 127 (default 0)\n"
    "  --noise SIGMA    Gaussian noise of this standard deviation, in sample steps\n"
    "  --seed N         seed for the noise (default 1)\n"
    "  --lead-in SEC    silence before the tape (default 0.25)\n"
    "  --lead-out SEC   silence after the tape (default 0.1)\n"
    "  --voc-block N    VOC sound block type: 1 (rate as a time constant, the\n"
    "                   default) or 9 (exact rate)\n";

[[noreturn]] void Die(const std::string& msg) {
  fprintf(stderr, "tapesynth: %s\n", msg.c_str());
  exit(1);
}

struct Options {
  std::string prg, voc, wav, tap, name;
  bool have_name = false;
  int type = kt::kRelocatable;
  int rate = 44100;
  bool smooth = true;
  bool invert = false;
  int level = 100;
  int dc = 0;
  double noise = 0;
  unsigned seed = 1;
  double lead_in = 0.25;
  double lead_out = 0.1;
  int voc_block = 1;
};

long ParseInt(const std::string& opt, const char* s, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
    Die(opt + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
        ", not \"" + s + "\"");
  return v;
}

double ParseReal(const std::string& opt, const char* s, double lo, double hi) {
  char* end = nullptr;
  double v = strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= lo && v <= hi))
    Die(opt + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
        ", not \"" + s + "\"");
  return v;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--voc") {
      o.voc = value();
    } else if (a == "--wav") {
      o.wav = value();
    } else if (a == "--tap") {
      o.tap = value();
    } else if (a == "--name") {
      o.name = value();
      o.have_name = true;
    } else if (a == "--type") {
      o.type = (int)ParseInt(a, value(), 1, 5);
    } else if (a == "--rate") {
      o.rate = (int)ParseInt(a, value(), 8000, 48000);
    } else if (a == "--shape") {
      std::string s = value();
      if (s != "square" && s != "smooth") Die("--shape is square or smooth, not \"" + s + "\"");
      o.smooth = s == "smooth";
    } else if (a == "--invert") {
      o.invert = true;
    } else if (a == "--level") {
      o.level = (int)ParseInt(a, value(), 1, 127);
    } else if (a == "--dc") {
      o.dc = (int)ParseInt(a, value(), -127, 127);
    } else if (a == "--noise") {
      o.noise = ParseReal(a, value(), 0, 128);
    } else if (a == "--seed") {
      o.seed = (unsigned)ParseInt(a, value(), 0, 0x7FFFFFFF);
    } else if (a == "--lead-in") {
      o.lead_in = ParseReal(a, value(), 0, 3600);
    } else if (a == "--lead-out") {
      o.lead_out = ParseReal(a, value(), 0, 3600);
    } else if (a == "--voc-block") {
      o.voc_block = (int)ParseInt(a, value(), 1, 9);
      if (o.voc_block != 1 && o.voc_block != 9) Die("--voc-block is 1 or 9");
    } else if (a.size() > 1 && a[0] == '-') {
      Die("unknown option " + a + " (see --help)");
    } else if (o.prg.empty()) {
      o.prg = a;
    } else {
      Die("more than one program given (see --help)");
    }
  }
  if (o.prg.empty()) {
    fputs(kUsage, stderr);
    exit(1);
  }
  if (o.voc.empty() && o.wav.empty() && o.tap.empty()) Die("no output given: --voc, --wav or --tap");
  return o;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot open " + path);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) Die("cannot read " + path);
  return b;
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
  out.close();
  if (!out) Die("cannot write " + path);
}

void PutLE(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}

// ---- The tape as a list of waves and silences ------------------------------

struct Event {
  int units;       // a wave of this many TAP units, or 0 for a silence
  double seconds;  // the length of a silence
};

class Tape {
 public:
  void Silence(double s) {
    if (s > 0) events_.push_back({0, s});
  }
  void Waves(int units, int count) {
    for (int i = 0; i < count; ++i) events_.push_back({units, 0});
  }
  void Byte(uint8_t b) {
    Pair(kt::kLong, kt::kMedium);
    for (int i = 0; i < 8; ++i) Bit((b >> i) & 1);
    Bit(kt::ParityBit(b));
  }
  // One copy of a record: countdown, bytes, checksum, end-of-data marker.
  void Copy(uint8_t countdown, const std::vector<uint8_t>& bytes) {
    for (int i = 0; i < kt::kCountdownLen; ++i) Byte((uint8_t)(countdown - i));
    uint8_t sum = 0;
    for (uint8_t b : bytes) {
      Byte(b);
      sum ^= b;
    }
    Byte(sum);
    Pair(kt::kLong, kt::kShort);
  }
  void Record(int pilot, const std::vector<uint8_t>& bytes) {
    Waves(kt::kShort, pilot);
    Copy(kt::kCountdownFirst, bytes);
    Waves(kt::kShort, kt::kRepeatGap);
    Copy(kt::kCountdownRepeat, bytes);
    Waves(kt::kShort, kt::kTrailer);
  }
  const std::vector<Event>& events() const { return events_; }

 private:
  void Pair(int a, int b) {
    events_.push_back({a, 0});
    events_.push_back({b, 0});
  }
  void Bit(int bit) { bit ? Pair(kt::kMedium, kt::kShort) : Pair(kt::kShort, kt::kMedium); }

  std::vector<Event> events_;
};

// ---- Rendering -----------------------------------------------------------

std::vector<uint8_t> Render(const Tape& tape, const Options& o) {
  // Time is kept in clock cycles from the start, so that rounding never
  // accumulates over a long tape; sample n is taken at n * clock / rate.
  const double cycles_per_sample = kt::kClockHz / o.rate;
  double total = 0;
  for (const Event& e : tape.events())
    total += e.units ? e.units * kt::kCyclesPerUnit : e.seconds * kt::kClockHz;
  std::vector<uint8_t> out;
  out.reserve((size_t)(total / cycles_per_sample) + 1);

  std::mt19937 rng(o.seed);
  std::normal_distribution<double> gauss(0.0, o.noise > 0 ? o.noise : 1.0);
  const double sign = o.invert ? -1.0 : 1.0;
  double start = 0;  // cycle at which the current event begins
  size_t n = 0;
  for (const Event& e : tape.events()) {
    double len = e.units ? e.units * kt::kCyclesPerUnit : e.seconds * kt::kClockHz;
    double end = start + len, half = len / 2;
    for (; n * cycles_per_sample < end; ++n) {
      double s = 0;
      if (e.units) {
        double t = n * cycles_per_sample - start;
        bool first = t < half;
        if (o.smooth) {
          s = std::sin(std::numbers::pi * (first ? t : t - half) / half);
        } else {
          s = 1.0;
        }
        if (!first) s = -s;
      }
      double v = 128.0 + o.dc + o.level * sign * s;
      if (o.noise > 0) v += gauss(rng);
      long q = std::lround(v);
      out.push_back((uint8_t)(q < 0 ? 0 : q > 255 ? 255 : q));
    }
    start = end;
  }
  return out;
}

// ---- Writers -------------------------------------------------------------

constexpr uint32_t kMaxBlock = 0xFFFFFF;  // a VOC block length is 24 bits

std::vector<uint8_t> Voc(const std::vector<uint8_t>& samples, int rate, int block) {
  std::vector<uint8_t> b;
  const char sig[] = "Creative Voice File\x1A";
  b.insert(b.end(), sig, sig + 20);
  PutLE(b, 26, 2);      // offset of the first block
  PutLE(b, 0x010A, 2);  // version 1.10
  PutLE(b, (~0x010A + 0x1234) & 0xFFFF, 2);
  // A long recording goes on in type 2 blocks, each within the 24-bit limit.
  uint32_t fields = block == 9 ? 12 : 2;
  uint32_t first = (uint32_t)std::min<size_t>(samples.size(), kMaxBlock - fields);
  b.push_back((uint8_t)block);
  PutLE(b, first + fields, 3);
  if (block == 9) {
    PutLE(b, (uint32_t)rate, 4);
    b.push_back(8);      // bits per sample
    b.push_back(1);      // channels
    PutLE(b, 0, 2);      // format: 8-bit unsigned PCM
    PutLE(b, 0, 4);      // reserved
  } else {
    // The rate as a time constant: 256 - 1000000 / rate, to the nearest.
    b.push_back((uint8_t)(256 - std::lround(1000000.0 / rate)));
    b.push_back(0);      // packing: none
  }
  b.insert(b.end(), samples.begin(), samples.begin() + first);
  size_t pos = first;
  while (pos < samples.size()) {
    uint32_t n = (uint32_t)std::min<size_t>(samples.size() - pos, kMaxBlock);
    b.push_back(2);
    PutLE(b, n, 3);
    b.insert(b.end(), samples.begin() + (long)pos, samples.begin() + (long)(pos + n));
    pos += n;
  }
  b.push_back(0);
  return b;
}

std::vector<uint8_t> Wav(const std::vector<uint8_t>& samples, int rate) {
  std::vector<uint8_t> b;
  uint32_t n = (uint32_t)samples.size();
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("RIFF");
  PutLE(b, 36 + n + (n & 1), 4);
  tag("WAVE");
  tag("fmt ");
  PutLE(b, 16, 4);
  PutLE(b, 1, 2);              // PCM
  PutLE(b, 1, 2);              // mono
  PutLE(b, (uint32_t)rate, 4);
  PutLE(b, (uint32_t)rate, 4); // bytes per second
  PutLE(b, 1, 2);              // block align
  PutLE(b, 8, 2);              // bits per sample
  tag("data");
  PutLE(b, n, 4);
  b.insert(b.end(), samples.begin(), samples.end());
  if (n & 1) b.push_back(0x80);
  return b;
}

std::vector<uint8_t> Tap(const Tape& tape) {
  std::vector<uint8_t> data;
  for (const Event& e : tape.events()) data.push_back((uint8_t)e.units);  // a silence is 0
  std::vector<uint8_t> b;
  const char sig[] = "C64-TAPE-RAW";
  b.insert(b.end(), sig, sig + 12);
  PutLE(b, 0, 4);  // version 0, reserved
  PutLE(b, (uint32_t)data.size(), 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::string DefaultName(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  for (char& c : base) c = (char)toupper((unsigned char)c);
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  std::vector<uint8_t> prg = ReadAll(o.prg);
  if (prg.size() < 2) Die(o.prg + " is not a program: it lacks the two-byte load address");
  const uint32_t start = prg[0] | prg[1] << 8;
  const uint32_t end = start + (uint32_t)(prg.size() - 2);
  if (end > 0xFFFF) Die(o.prg + " does not fit below $FFFF from its load address");

  std::string name = o.have_name ? o.name : DefaultName(o.prg);
  if (name.size() > (size_t)kt::kNameLen) name.resize(kt::kNameLen);

  std::vector<uint8_t> header(kt::kHeaderLen, kt::kPad);
  header[kt::kHeaderType] = (uint8_t)o.type;
  header[kt::kHeaderStart] = (uint8_t)start;
  header[kt::kHeaderStart + 1] = (uint8_t)(start >> 8);
  header[kt::kHeaderEnd] = (uint8_t)end;
  header[kt::kHeaderEnd + 1] = (uint8_t)(end >> 8);
  for (size_t i = 0; i < name.size(); ++i)
    header[kt::kHeaderName + i] = (uint8_t)toupper((unsigned char)name[i]);
  std::vector<uint8_t> data(prg.begin() + 2, prg.end());

  Tape tape;
  tape.Silence(o.lead_in);
  tape.Record(kt::kHeaderPilot, header);
  tape.Record(kt::kDataPilot, data);
  tape.Silence(o.lead_out);

  printf("tapesynth: \"%s\" $%04X-$%04X, %zu bytes\n", name.c_str(), start, end, data.size());
  if (!o.tap.empty()) {
    WriteAll(o.tap, Tap(tape));
    printf("  %s: ideal TAP, %zu waves\n", o.tap.c_str(), tape.events().size());
  }
  if (!o.voc.empty() || !o.wav.empty()) {
    std::vector<uint8_t> samples = Render(tape, o);
    double secs = (double)samples.size() / o.rate;
    if (!o.voc.empty()) {
      WriteAll(o.voc, Voc(samples, o.rate, o.voc_block));
      printf("  %s: %zu samples at %d Hz (%.1f s)\n", o.voc.c_str(), samples.size(), o.rate, secs);
    }
    if (!o.wav.empty()) {
      WriteAll(o.wav, Wav(samples, o.rate));
      printf("  %s: %zu samples at %d Hz (%.1f s)\n", o.wav.c_str(), samples.size(), o.rate, secs);
    }
  }
  return 0;
}
