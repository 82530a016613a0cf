// tapeprep against sox on the same recording: an hour (by default) of 16-bit
// stereo WAV at 48000 Hz, as a sound card gives it, made into an 8-bit
// unsigned mono VOC file by
//   tapeprep IN.wav OUT.voc
//   sox IN.wav -b 8 -e unsigned-integer -c 1 -D OUT.voc
// alternating, warm in the page cache, each with its standard output on
// /dev/null; prints the medians, their ratio and each one's peak resident
// memory.
//
//   tapeprep_bench [--dir DIR] [--minutes 60] [--runs 5] [--tapeprep PATH]
//
// The recording (a Kernal tape of a random 16 KiB program from the tape
// synthesizer, repeated, with a little noise of its own in each channel) is
// written into DIR once and kept. Compare the ratio within one run: absolute
// times depend on the machine and on what else runs on it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "littleendian.h"
#include "timedrun.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000, kChannels = 2;

struct Options {
  fs::path dir = fs::absolute("tapeprep-bench-data");
  double minutes = 60;
  int runs = 5;
  std::string tapeprep = TAPEPREP_EXE;
};

[[noreturn]] void Die(const std::string& msg) {
  fprintf(stderr, "tapeprep_bench: %s\n", msg.c_str());
  exit(1);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Die(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--dir") o.dir = fs::absolute(v);
    else if (a == "--minutes") o.minutes = atof(v.c_str());
    else if (a == "--runs") o.runs = std::max(1, atoi(v.c_str()));
    else if (a == "--tapeprep") o.tapeprep = v;
    else Die("unknown option " + a);
  }
  if (!(o.minutes > 0 && o.minutes <= 600)) Die("--minutes takes 0 to 600");
  return o;
}

struct Timing {
  double seconds;
  long maxrss_kib;
};

// Runs args (args[0] a path) with standard output on /dev/null, in `cwd`.
Timing Run(const std::vector<std::string>& args, const fs::path& cwd) {
  const bench::Timing t =
      bench::TimedRun(args[0], std::vector<std::string>(args.begin() + 1, args.end()), cwd, 3600);
  if (t.run.status != 0) Die(args[0] + " failed: " + t.run.err);
  return {t.seconds, t.run.maxrss_kib};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The tape's samples, 8-bit unsigned mono at kRate, from the synthesizer.
std::string Tape(const fs::path& dir) {
  std::mt19937 rng(7);
  std::string prg = {'\x01', '\x08'};
  for (int i = 0; i < 16384; ++i) prg += (char)(rng() & 0xFF);
  const fs::path p = dir / "tape.prg", w = dir / "tape8.wav";
  std::ofstream(p, std::ios::binary) << prg;
  const std::string cmd = std::string("'") + TAPESYNTH_EXE + "' '" + p.string() + "' --wav '" +
                          w.string() + "' --rate " + std::to_string(kRate) + " >/dev/null";
  if (system(cmd.c_str()) != 0) Die("tapesynth failed");
  std::ifstream in(w, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(w);
  fs::remove(p);
  if (b.size() <= 44) Die("tapesynth wrote no samples");
  return b.substr(44);
}

// The recording: the tape over and over, 16-bit stereo, each channel with
// noise of a few 16-bit steps of its own.
fs::path Recording(const Options& o) {
  const uint64_t frames = (uint64_t)(o.minutes * 60 * kRate);
  const fs::path path = o.dir / ("tape-" + std::to_string((int)o.minutes) + "min.wav");
  const uint64_t data = frames * kChannels * 2;
  if (fs::exists(path) && fs::file_size(path) == 44 + data) return path;
  fs::create_directories(o.dir);
  const std::string tape = Tape(o.dir);
  std::string h = "RIFF";
  PutLE(h, (uint32_t)(36 + data), 4);
  h += "WAVEfmt ";
  PutLE(h, 16, 4);
  PutLE(h, 1, 2);
  PutLE(h, kChannels, 2);
  PutLE(h, kRate, 4);
  PutLE(h, kRate * kChannels * 2, 4);
  PutLE(h, kChannels * 2, 2);
  PutLE(h, 16, 2);
  h += "data";
  PutLE(h, (uint32_t)data, 4);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << h;
  std::minstd_rand noise(1);
  std::vector<int16_t> buf;
  for (uint64_t n = 0; n < frames;) {
    buf.clear();
    for (int i = 0; i < 65536 && n < frames; ++i, ++n) {
      const int v = ((unsigned char)tape[n % tape.size()] - 128) * 200;
      for (int c = 0; c < kChannels; ++c) buf.push_back((int16_t)(v + (int)(noise() % 401) - 200));
    }
    out.write(reinterpret_cast<const char*>(buf.data()), (std::streamsize)(buf.size() * 2));
  }
  out.close();
  if (!out) Die("cannot write " + path.string());
  return path;
}

}  // namespace

// sox by its path, found on PATH: the kit's runner takes a program's path.
std::string Sox() {
  const char* path = getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t a = 0; a <= dirs.size();) {
    size_t b = dirs.find(':', a);
    if (b == std::string::npos) b = dirs.size();
    const fs::path p = fs::path(dirs.substr(a, b - a)) / "sox";
    if (!p.parent_path().empty() && access(p.c_str(), X_OK) == 0) return p.string();
    a = b + 1;
  }
  Die("sox is not installed");
}

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const fs::path in = Recording(o);
  printf("%s: %.0f min of 16-bit stereo at %d Hz, %.1f MB; %d runs of each, alternating\n",
         in.filename().c_str(), o.minutes, kRate, fs::file_size(in) / 1e6, o.runs);
  const std::vector<std::string> prep = {o.tapeprep, in.string(), "prep.voc"};
  const std::vector<std::string> sox = {Sox(), in.string(), "-b", "8", "-e", "unsigned-integer",
                                        "-c", "1", "-D", "sox.voc"};
  Run(prep, o.dir);  // warm the page cache
  std::vector<double> tp, ts;
  long rp = 0, rs = 0;
  for (int i = 0; i < o.runs; ++i) {
    Timing a = Run(prep, o.dir), b = Run(sox, o.dir);
    tp.push_back(a.seconds), ts.push_back(b.seconds);
    rp = std::max(rp, a.maxrss_kib), rs = std::max(rs, b.maxrss_kib);
  }
  const double mp = Median(tp), ms = Median(ts);
  printf("tapeprep  median %.3f s (%.3f to %.3f), peak RSS %.1f MiB\n", mp,
         *std::min_element(tp.begin(), tp.end()), *std::max_element(tp.begin(), tp.end()), rp / 1024.0);
  printf("sox -D    median %.3f s (%.3f to %.3f), peak RSS %.1f MiB\n", ms,
         *std::min_element(ts.begin(), ts.end()), *std::max_element(ts.begin(), ts.end()), rs / 1024.0);
  printf("tapeprep / sox: %.2f (below 1: tapeprep is faster)\n", mp / ms);
  fs::remove(o.dir / "prep.voc");
  fs::remove(o.dir / "sox.voc");
  return 0;
}
