// tapesynth: the audio of a program saved to a Commodore 64 cassette.
//
// Reads one or more PRG files (two-byte load address, then the bytes) and
// writes the recording a tape deck would make of the Kernal saver's signal,
// the programs one after another with a pause between them, as 8-bit
// unsigned mono PCM in a VOC file and/or a WAV file, and the ideal TAP image
// of the same tape. The tape layout is described in kernaltape.h. Dropouts
// silence stretches of the tape, as worn or creased tape does.
//
// The signal: each wave is two half-waves of equal length, the first above
// the mid-line (128) and the second below it, unless --invert swaps them.
// Silence before and after the tape sits at 128. The half-sines come from a
// table and the noise from a generator of this file's own, so that a
// recording is the same bytes with any compiler and C library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cli.h"
#include "littleendian.h"
#include "common/vocfile.h"
#include "filename.h"
#include "kernaltape.h"
#include "output.h"
#include "quotename.h"

namespace kt = kernaltape;

namespace {

const char kUsage[] =
    "Usage: tapesynth [options] PROGRAM.PRG...\n"
    "Writes the cassette recording of the programs, one after another, as the\n"
    "C64 Kernal saves them.\n"
    "Outputs (at least one):\n"
    "  --voc FILE       VOC file, 8-bit unsigned mono\n"
    "  --wav FILE       WAV file, 8-bit unsigned mono\n"
    "  --tap FILE       the ideal TAP image (version 0) of the same tape\n"
    "Tape:\n"
    "  --name NAME      file name on tape (default: the PRG's name, upper case);\n"
    "                   given again, it names the next program\n"
    "  --type N         header file type: 1 relocatable (default), 3 non-relocatable\n"
    "  --pause SEC      silence between two programs (default 1)\n"
    "  --dropout SEC:MS silence the waves from SEC seconds into the tape (at its\n"
    "                   saved speed) for MS milliseconds: each wave it touches;\n"
    "                   may be given again\n"
    "Signal:\n"
    "  --rate HZ        sampling rate, 8000 to 48000 (default 44100)\n"
    "  --shape S        square or smooth (half-sines; the default)\n"
    "  --speed F        the tape plays F times as fast as it was saved, 0.5 to 2\n"
    "                   (default 1): every wave lasts 1/F of its length\n"
    "  --invert         start each wave with its low half instead of its high half\n"
    "  --level N        peak distance from the mid-line, 1 to 127 (default 100)\n"
    "  --dc N           DC offset added to every sample, -127 to 127 (default 0)\n"
    "  --noise SIGMA    Gaussian noise of this standard deviation, in sample steps\n"
    "  --seed N         seed for the noise (default 1)\n"
    "  --lead-in SEC    silence before the tape (default 0.25)\n"
    "  --lead-out SEC   silence after the tape (default 0.1)\n"
    "  --voc-block N    VOC sound block type: 1 (rate as a time constant, the\n"
    "                   default) or 9 (exact rate)\n";

using cli::Die;

// The most a PRG holds: the load address and 64 KiB.
constexpr size_t kMostPrg = 2 + 65536;

struct Dropout {
  double at, seconds;
};

struct Options {
  std::vector<std::string> prgs, names;
  std::string voc, wav, tap;
  double pause = 1;
  std::vector<Dropout> dropouts;
  int type = kt::kRelocatable;
  int rate = 44100;
  double speed = 1;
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

using cli::ParseInt;
using cli::ParseReal;

// "SEC:MS" of --dropout.
Dropout ParseDropout(const std::string& opt, const std::string& s) {
  const size_t colon = s.find(':');
  if (colon == std::string::npos) Die(opt + " takes SECONDS:MILLISECONDS, not \"" + s + "\"");
  Dropout d;
  d.at = ParseReal(opt + " SECONDS", s.substr(0, colon).c_str(), 0, 86400);
  d.seconds = ParseReal(opt + " MILLISECONDS", s.substr(colon + 1).c_str(), 0.001, 600000) / 1000;
  return d;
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
      o.names.push_back(value());
    } else if (a == "--type") {
      o.type = (int)ParseInt(a, value(), 1, 5);
    } else if (a == "--rate") {
      o.rate = (int)ParseInt(a, value(), 8000, 48000);
    } else if (a == "--shape") {
      std::string s = value();
      if (s != "square" && s != "smooth") Die("--shape is square or smooth, not \"" + s + "\"");
      o.smooth = s == "smooth";
    } else if (a == "--speed") {
      o.speed = ParseReal(a, value(), 0.5, 2);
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
    } else if (a == "--pause") {
      o.pause = ParseReal(a, value(), 0, 3600);
    } else if (a == "--dropout") {
      o.dropouts.push_back(ParseDropout(a, value()));
    } else if (a == "--voc-block") {
      o.voc_block = (int)ParseInt(a, value(), 1, 9);
      if (o.voc_block != 1 && o.voc_block != 9) Die("--voc-block is 1 or 9");
    } else if (a.size() > 1 && a[0] == '-') {
      Die("unknown option " + a + " (see --help)");
    } else {
      o.prgs.push_back(a);
    }
  }
  if (o.prgs.empty()) {
    fputs(kUsage, stderr);
    exit(1);
  }
  if (o.voc.empty() && o.wav.empty() && o.tap.empty()) Die("no output given: --voc, --wav or --tap");
  if (o.names.size() > o.prgs.size())
    Die(std::to_string(o.names.size()) + " names given for " + std::to_string(o.prgs.size()) +
        " program(s)");
  return o;
}

// The inputs, which no output may be.
std::vector<FileIdentity> inputs;

// Reads the program `path`: a regular file only (a device or a FIFO may
// never end, and opening some devices acts on them), and no more than a
// program can hold.
std::vector<uint8_t> ReadPrg(const std::string& path) {
  const std::string name = QuoteName(path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) Die("cannot open " + name + " (" + strerror(errno) + ")");
  if (S_ISDIR(st.st_mode)) Die(name + " is a folder, not a file");
  if (!S_ISREG(st.st_mode)) Die(name + " is not a regular file");
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Die("cannot open " + name + " (" + strerror(errno) + ")");
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) Die(name + " is not a regular file");
  inputs.push_back({st.st_dev, st.st_ino});
  // One byte more than a program holds tells a file that is too long.
  std::vector<uint8_t> b(kMostPrg + 1);
  size_t got = 0;
  while (got < b.size()) {
    const ssize_t r = read(fd, b.data() + got, b.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Die("cannot read " + name + " (" + strerror(errno) + ")");
    if (r == 0) break;
    got += (size_t)r;
  }
  close(fd);
  if (got > kMostPrg)
    Die(name + " is longer than a program can be (" + std::to_string(kMostPrg) + " bytes)");
  b.resize(got);
  return b;
}

// Replaces `path` with `b` whole, or ends the run with the file as it was.
void WriteFile(const std::string& path, const std::string& b, const std::string& signature) {
  // The guard knows one input; the others are refused here.
  struct stat st;
  if (stat(path.c_str(), &st) == 0)
    for (size_t k = 1; k < inputs.size(); ++k)
      if (st.st_dev == inputs[k].dev && st.st_ino == inputs[k].ino)
        Die("Output file " + QuoteName(path) + " is the input file");
  const std::string error = tapetools::WriteOutput(path, b, inputs.at(0), signature);
  if (!error.empty()) Die(error);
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
  // A record as the Kernal saves it.
  void Record(int pilot, const std::vector<uint8_t>& bytes) {
    kt::SaveRecord([this](int units) { events_.push_back({units, 0}); }, pilot, bytes);
  }
  const std::vector<Event>& events() const { return events_; }

  // Silences the waves that the stretch of `seconds` from `at` (from the
  // start of the tape) touches: they become one silence of their length, so
  // that everything behind keeps its time.
  void Drop(double at, double seconds) {
    const double from = at * kt::kClockHz, to = (at + seconds) * kt::kClockHz;
    std::vector<Event> out;
    double t = 0, silenced = 0;
    for (const Event& e : events_) {
      const double len = e.units ? e.units * kt::kCyclesPerUnit : e.seconds * kt::kClockHz;
      if (e.units && t + len > from && t < to) {
        silenced += len;
      } else {
        if (silenced > 0) out.push_back({0, silenced / kt::kClockHz});
        silenced = 0;
        out.push_back(e);
      }
      t += len;
    }
    if (silenced > 0) out.push_back({0, silenced / kt::kClockHz});
    events_.swap(out);
  }

 private:
  std::vector<Event> events_;
};

// ---- Rendering -----------------------------------------------------------

// A quarter of a sine wave in 64 steps, scaled to 32768: sin(pi/2 * i / 64).
constexpr int kQuarterSteps = 64;
constexpr int kQuarterSine[kQuarterSteps + 1] = {
    0,     804,   1608,  2411,  3212,  4011,  4808,  5602,  6393,  7180,  7962,  8740,  9512,
    10279, 11039, 11793, 12540, 13279, 14010, 14733, 15447, 16151, 16846, 17531, 18205, 18868,
    19520, 20160, 20788, 21403, 22006, 22595, 23170, 23732, 24279, 24812, 25330, 25833, 26320,
    26791, 27246, 27684, 28106, 28511, 28899, 29269, 29622, 29957, 30274, 30572, 30853, 31114,
    31357, 31581, 31786, 31972, 32138, 32286, 32413, 32522, 32610, 32679, 32729, 32758, 32768};

// sin(pi * x) for x in [0, 1), interpolated linearly between the table's
// steps: within a hundredth of a sample step of the true curve at any level.
double HalfSine(double x) {
  double q = x * (2 * kQuarterSteps);
  if (q > kQuarterSteps) q = 2 * kQuarterSteps - q;
  int i = (int)q;
  if (i >= kQuarterSteps) return 1.0;
  double f = q - i;
  return (kQuarterSine[i] + (kQuarterSine[i + 1] - kQuarterSine[i]) * f) / 32768.0;
}

// Gaussian noise of standard deviation 1: the sum of twelve uniform numbers
// in [0, 1) less 6, each from the 53 high bits of a SplitMix64 step.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed) {}
  double Next() {
    double sum = 0;
    for (int i = 0; i < 12; ++i) sum += (double)(Step() >> 11) * 0x1p-53;
    return sum - 6.0;
  }

 private:
  uint64_t Step() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t state_;
};

std::string Render(const Tape& tape, const Options& o) {
  // Time is kept in clock cycles from the start, so that rounding never
  // accumulates over a long tape; sample n is taken at n * clock / rate.
  // A tape played fast passes more of itself in each sample.
  const double cycles_per_sample = kt::kClockHz / o.rate * o.speed;
  double total = 0;
  for (const Event& e : tape.events())
    total += e.units ? e.units * kt::kCyclesPerUnit : e.seconds * kt::kClockHz;
  std::string out;
  out.reserve((size_t)(total / cycles_per_sample) + 1);

  Noise noise(o.seed);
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
        s = o.smooth ? HalfSine((first ? t : t - half) / half) : 1.0;
        if (!first) s = -s;
      }
      double v = 128.0 + o.dc + o.level * sign * s;
      if (o.noise > 0) v += o.noise * noise.Next();
      long q = std::lround(v);
      out += (char)(uint8_t)(q < 0 ? 0 : q > 255 ? 255 : q);
    }
    start = end;
  }
  return out;
}

// ---- Writers -------------------------------------------------------------

std::string Wav(const std::string& samples, int rate) {
  std::string b;
  uint32_t n = (uint32_t)samples.size();
  b += "RIFF";
  PutLE(b, 36 + n + (n & 1), 4);
  b += "WAVEfmt ";
  PutLE(b, 16, 4);
  PutLE(b, 1, 2);              // PCM
  PutLE(b, 1, 2);              // mono
  PutLE(b, (uint32_t)rate, 4);
  PutLE(b, (uint32_t)rate, 4); // bytes per second
  PutLE(b, 1, 2);              // block align
  PutLE(b, 8, 2);              // bits per sample
  b += "data";
  PutLE(b, n, 4);
  b += samples;
  if (n & 1) b += '\x80';
  return b;
}

std::string Tap(const Tape& tape) {
  std::string b = "C64-TAPE-RAW";
  PutLE(b, 0, 4);  // version 0, reserved
  PutLE(b, (uint32_t)tape.events().size(), 4);
  for (const Event& e : tape.events()) b += (char)(uint8_t)e.units;  // a silence is 0
  return b;
}

// The file's name without its folder and its extension, in upper case.
std::string DefaultName(const std::string& path) {
  std::string stem = path;
  ChangeFileExtension(stem, "");  // cuts just after the last "." of the file's name
  stem.pop_back();
  std::string base = stem.substr(stem.find_last_of("/\\") + 1);
  for (char& c : base) c = (char)toupper((unsigned char)c);
  return base;
}

int Run(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  Tape tape;
  tape.Silence(o.lead_in);
  for (size_t k = 0; k < o.prgs.size(); ++k) {
    const std::string& path = o.prgs[k];
    std::vector<uint8_t> prg = ReadPrg(path);
    if (prg.size() < 2)
      Die(QuoteName(path) + " is not a program: it lacks the two-byte load address");
    const uint32_t start = GetLE(prg.data(), 2);
    const uint32_t end = start + (uint32_t)(prg.size() - 2);
    if (end > 0xFFFF) Die(QuoteName(path) + " does not fit below $FFFF from its load address");

    std::string name = k < o.names.size() ? o.names[k] : DefaultName(path);
    if (name.size() > (size_t)kt::kNameLen) name.resize(kt::kNameLen);
    std::string on_tape = name;
    for (char& c : on_tape) c = (char)toupper((unsigned char)c);
    const std::vector<uint8_t> header = kt::ProgramHeader((uint8_t)o.type, start, end, on_tape);
    std::vector<uint8_t> data(prg.begin() + 2, prg.end());

    if (k > 0) tape.Silence(o.pause);
    tape.Record(kt::kHeaderPilot, header);
    tape.Record(kt::kDataPilot, data);
    printf("tapesynth: \"%s\" $%04X-$%04X, %zu bytes\n", QuoteName(name).c_str(), start, end,
           data.size());
  }
  tape.Silence(o.lead_out);
  for (const Dropout& d : o.dropouts) tape.Drop(d.at, d.seconds);

  if (!o.tap.empty()) {
    WriteFile(o.tap, Tap(tape), "C64-TAPE-RAW");
    printf("  %s: ideal TAP, %zu waves\n", QuoteName(o.tap).c_str(), tape.events().size());
  }
  if (!o.voc.empty() || !o.wav.empty()) {
    std::string samples = Render(tape, o);
    double secs = (double)samples.size() / o.rate;
    if (!o.voc.empty()) {
      WriteFile(o.voc, vocfile::Recording(samples, o.rate, o.voc_block), "Creative Voice File");
      printf("  %s: %zu samples at %d Hz (%.1f s)\n", QuoteName(o.voc).c_str(), samples.size(),
             o.rate, secs);
    }
    if (!o.wav.empty()) {
      WriteFile(o.wav, Wav(samples, o.rate), "RIFF");
      printf("  %s: %zu samples at %d Hz (%.1f s)\n", QuoteName(o.wav).c_str(), samples.size(),
             o.rate, secs);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tapetools::PrepareOutputs("tapesynth: ");
  return cli::Main("tapesynth", [&] { return Run(argc, argv); });
}
