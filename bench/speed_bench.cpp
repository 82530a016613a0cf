// The whole run against reading the file: times `vordaxil FILE OUT.TAP`
// and `cat FILE > /dev/null` on the same recordings, in the same run, in
// turn, all warm in the page cache, each with its standard output on
// /dev/null, and prints the medians and their ratios, with the process
// allowed on one processor, on two, on six and on all of them:
//   fresh     the converter writing a name that no file has;
//   replace   the converter replacing the TAP of the run before;
//   baseline  another converter (--baseline, e.g. an earlier version),
//             writing a fresh name, and the converter's time against it;
//   narrower  the converter built without its widest kernel (--narrower),
//             writing a fresh name, and its time against the baseline;
// the threads, the kernel and the reader that the run chooses (worked out
// in this process under the same processors, with the same code), the
// peak resident memory from wait4 (what the bench measures in process runs
// in a child of its own, so that its own resident memory, which a child
// has until it runs its program, stays small), and, after the machine has been left
// idle for a few seconds, first runs against the warm median: a virtual
// machine may hand the pages freed by the last run back to its host
// meanwhile. With --big, one more recording of that size, converted once
// per setting, for the peak resident memory. Then what a rename costs
// over an existing file against a fresh name, step by step. Under each
// setting, on the first recording, the floors: the converter only
// starting, and the file only read on the threads the run takes, with
// pread and through windows of 2 to 16 MiB, with the resident memory each
// adds (what the cap on resident memory costs in time).
//
//   speed_bench [--dir DIR] [--sizes 160] [--runs 9] [--cpus 1,2,6,all]
//               [--idle SECONDS (5; 0: none)] [--idle-runs 5]
//               [--vordaxil PATH] [--baseline PATH] [--narrower PATH] [--big MB]
//
// The recordings (see recordings.h) are written into DIR once and kept.
// Before each one's rows it is dropped from the page cache and read once,
// so that the cache holds it as one sequential read leaves it: how the cache
// holds a file (in folios of 2 MiB, or in small ones where it was read in
// pieces, or parts of it were reclaimed and read again) changes what both
// cat and a mapping cost, and would otherwise drift from one run of the
// bench to the next. Compare the ratios within one run: absolute times
// depend on the machine and on what else runs on it.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "recordings.h"
#include "timedrun.h"
#include "vordaxil.h"

namespace fs = std::filesystem;
namespace rec = recordings;

namespace {

struct Options {
  fs::path dir = fs::absolute("bench-data");
  std::vector<double> sizes = {160};  // MB of 10^6 bytes
  int runs = 9;
  std::vector<std::string> cpus = {"1", "2", "6", "all"};
  int idle = 5;       // seconds before each run after idle
  int idle_runs = 5;  // of them, on the first recording
  std::string vordaxil = VORDAXIL_EXE;
  bool own = true;  // the converter built with this program: its choices are known
  std::string baseline;
  std::string narrower;
  double big = 0;  // MB of the recording for the peak memory alone
};

[[noreturn]] void Die(const std::string& msg) {
  fprintf(stderr, "speed_bench: %s\n", msg.c_str());
  exit(1);
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= s.size()) {
    size_t comma = s.find(',', from);
    if (comma == std::string::npos) comma = s.size();
    if (comma > from) parts.push_back(s.substr(from, comma - from));
    from = comma + 1;
  }
  return parts;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Die(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--dir") {
      o.dir = fs::absolute(v);
    } else if (a == "--sizes") {
      o.sizes.clear();
      for (const std::string& p : Split(v)) o.sizes.push_back(atof(p.c_str()));
    } else if (a == "--runs") {
      o.runs = std::max(1, atoi(v.c_str()));
    } else if (a == "--cpus") {
      o.cpus = Split(v);
    } else if (a == "--idle") {
      o.idle = std::max(0, atoi(v.c_str()));
    } else if (a == "--idle-runs") {
      o.idle_runs = std::max(1, atoi(v.c_str()));
    } else if (a == "--vordaxil") {
      o.vordaxil = fs::absolute(v).string();
      o.own = false;
    } else if (a == "--baseline") {
      o.baseline = fs::absolute(v).string();
    } else if (a == "--narrower") {
      o.narrower = fs::absolute(v).string();
    } else if (a == "--big") {
      o.big = atof(v.c_str());
    } else {
      Die("unknown option " + a);
    }
  }
  return o;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown processor";
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The first `count` processors this process may run on (all for 0).
cpu_set_t FirstProcessors(int count) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (sched_getaffinity(0, sizeof all, &all) != 0) Die("sched_getaffinity failed");
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && (count == 0 || taken < count); ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &some);
      ++taken;
    }
  return some;
}

// This process, and what it starts, on `cpus` while it lives.
class OnProcessors {
 public:
  explicit OnProcessors(const cpu_set_t& cpus) {
    sched_getaffinity(0, sizeof old_, &old_);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) Die("sched_setaffinity failed");
  }
  ~OnProcessors() { sched_setaffinity(0, sizeof old_, &old_); }
  OnProcessors(const OnProcessors&) = delete;
  OnProcessors& operator=(const OnProcessors&) = delete;

 private:
  cpu_set_t old_;
};

struct Timing {
  double seconds;
  long maxrss_kib;
};

// Runs a program through the kit's runner with standard output on
// /dev/null: the time from before the fork to after wait4.
Timing Run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
  const bench::Timing t = bench::TimedRun(program, args, cwd);
  if (t.run.status != 0) Die(program + " failed on " + args[0] + ": " + t.run.err);
  return {t.seconds, t.run.maxrss_kib};
}

// This process's resident memory in KiB, said beside the children's peaks
// so that a reader can tell the bench's own share from the converter's.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct File {
  std::string name;
  fs::path path;
  rec::Kind kind;
  int rate;
  double mb;
  int64_t size;
};

File Recording(const Options& o, rec::Kind kind, int hz, double mb) {
  char name[64];
  snprintf(name, sizeof name, "%s-%d-%gMB", rec::KindName(kind), hz, mb);
  File f{name, o.dir / (std::string(name) + ".voc"), kind, hz, mb, 0};
  const size_t bytes = (size_t)(mb * 1e6);
  std::error_code ec;
  if (fs::file_size(f.path, ec) != bytes || ec) {
    fprintf(stderr, "writing %s ...\n", f.path.c_str());
    if (!rec::WriteVoc(f.path.string() + ".part", kind, hz, bytes)) Die("cannot write " + f.path.string());
    fs::rename(f.path.string() + ".part", f.path);
  }
  f.size = (int64_t)fs::file_size(f.path);
  return f;
}

int Drop(const unsigned char*, int32_t) { return 0; }

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What the run chooses for `f` under the processors in force: the same
// walk and stream in this process, the data bytes dropped.
std::string Choices(const File& f) {
  kit::ResetConverterState();
  std::string shape = "?";
  int walked = -1;
  kit::CapturingStdout([&] { walked = WalkVOC(f.path.c_str()); });
  if (walked == kLoadOk) {
    int32_t bytes = 0, lastbyte = 0;
    int err = 0;
    if (ConvertStream(Drop, &bytes, &lastbyte, &err) == kStreamOk)
      shape = std::to_string(streamrun.threads) + " " + ScanKernelName(scankernel) + " " +
              StreamReaderName(streamrun.reader) +
              (streamrun.threads > 1 ? " w" + std::to_string(streamrun.writer_chunks) : "");
  }
  kit::ResetConverterState();
  return shape;
}

// ---- In process: the stream against reading alone -------------------------

// Runs `body` in a child of this process and gives what it returned: the
// memory that the in-process conversions take never stays in this process,
// whose resident pages every child started later would count until it
// runs its program (wait4's peak is the child's, from the fork on).
std::string Apart(const std::function<std::string()>& body) {
  fflush(stdout);
  int p[2];
  if (pipe(p) != 0) Die("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    close(p[0]);
    const std::string text = body();
    for (size_t at = 0; at < text.size();) {
      const ssize_t put = write(p[1], text.data() + at, text.size() - at);
      if (put <= 0) _exit(1);
      at += (size_t)put;
    }
    _exit(0);
  }
  close(p[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(p[0], chunk, sizeof chunk)) > 0;) text.append(chunk, (size_t)got);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the in-process measurement failed");
  return text;
}

// The stream's conversion of `f` in this process (no process start, no TAP
// written), under the processors in force and `reader` (kReadAuto: as the
// run chooses), the data bytes dropped: the median of `runs`, in seconds.
double StreamTime(const File& f, StreamReader reader, int runs) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    kit::ResetConverterState();
    scanreader = reader;
    int walked = -1;
    kit::CapturingStdout([&] { walked = WalkVOC(f.path.c_str()); });
    if (walked != kLoadOk) Die("the walk refused " + f.path.string());
    int32_t bytes = 0, lastbyte = 0;
    int err = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (ConvertStream(Drop, &bytes, &lastbyte, &err) != kStreamOk) Die("the stream failed on " + f.path.string());
    t.push_back(Seconds(t0));
  }
  kit::ResetConverterState();
  return Median(t);
}

// The floor under the stream: `threads` threads that take the file's
// pieces in turn from one counter and only read them, and sum their bytes:
// with pread into a buffer of their own, a chunk of kStreamChunk at a time
// (`window` 0), or each mapping a window of `window` bytes at a time, as the
// stream maps them (on the file's boundaries of the window's size), and
// unmapping it behind. The median of `runs`.
double ReadingTime(const File& f, int threads, int64_t window, int runs) {
  const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("cannot open " + f.path.string());
  const int64_t size = f.size, piece = window > 0 ? window : kStreamChunk;
  // A word of each cache line: every line is brought in, as the kernels
  // bring it, at the least work per byte.
  auto sum = [](const unsigned char* q, int64_t count) {
    uint64_t s = 0;
    for (int64_t i = 0; i + 8 <= count; i += 64) {
      uint64_t w;
      memcpy(&w, q + i, 8);
      s += w;
    }
    return s;
  };
  // Each thread's buffer, made and touched before the clock starts, as the
  // stream's are before its threads start.
  std::vector<std::vector<unsigned char>> buffers((size_t)threads,
                                                  std::vector<unsigned char>(window > 0 ? 0 : (size_t)piece));
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    std::atomic<int64_t> next{0};
    std::atomic<uint64_t> total{0};
    auto work = [&](int thread) {
      std::vector<unsigned char>& in = buffers[(size_t)thread];
      uint64_t s = 0;
      for (int64_t k; (k = next.fetch_add(1)) * piece < size;) {
        const int64_t at = k * piece, count = std::min(piece, size - at);
        if (window > 0) {
          void* p = mmap(nullptr, (size_t)count, PROT_READ, MAP_SHARED, fd, at);
          if (p == MAP_FAILED) Die("cannot map " + f.path.string());
          s += sum(static_cast<const unsigned char*>(p), count);
          munmap(p, (size_t)count);
        } else {
          if (pread(fd, in.data(), (size_t)count, at) != count) Die("short read");
          s += sum(in.data(), count);
        }
      }
      total += s;
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> others;
    for (int i = 1; i < threads; ++i) others.emplace_back(work, i);
    work(0);
    for (std::thread& o : others) o.join();
    t.push_back(Seconds(t0));
  }
  close(fd);
  return Median(t);
}

// What reading alone costs against the cap on resident memory: for the
// threads the run takes under the processors in force, the floor above
// with pread and with windows of 2, 4, 8 and 16 MiB, each measured in a
// child of its own, with the resident memory the reading adds there (the
// child's peak from getrusage less what it had from the fork). Mapped file
// pages count in that memory; on a virtual machine every unmap also stops
// each other processor the threads run on, so that larger windows read
// faster and hold more.
void ReadingFloors(const File& f, int cpus, double cat, const Options& o) {
  const int runs = o.runs;
  const int threads = ScanThreads(f.size);
  // And what only starting costs: the converter without arguments, which
  // prints its usage and ends.
  std::vector<double> start;
  for (int r = 0; r < runs; ++r) {
    const bench::Timing t = bench::TimedRun(o.vordaxil, {}, o.dir);
    if (t.run.status != 1) Die("the converter without arguments did not end with status 1");
    start.push_back(t.seconds);
  }
  printf("%-20s %5d start alone (no arguments) %.2f ms (%.2f)\n", f.name.c_str(), cpus, Median(start) * 1e3,
         Median(start) / cat);
  printf("%-20s %5d reading alone on %d threads, ms (/cat, resident memory added):\n%-26s", f.name.c_str(), cpus,
         threads, "");
  for (int64_t window : {int64_t{0}, int64_t{2} << 20, int64_t{4} << 20, int64_t{8} << 20, int64_t{16} << 20}) {
    printf("%s", Apart([&] {
             const long before = ResidentKiB();
             ReadingTime(f, threads, window, 1);  // the first of a process costs more
             const double t = ReadingTime(f, threads, window, runs);
             struct rusage ru;
             getrusage(RUSAGE_SELF, &ru);
             char line[128];
             snprintf(line, sizeof line, "%s %s %.2f (%.2f, %.1f MiB)", window == 0 ? "" : ";",
                      window == 0 ? "pread" : (std::to_string(window >> 20) + " MiB").c_str(), t * 1e3, t / cat,
                      (double)(ru.ru_maxrss - before) / 1024.0);
             return std::string(line);
           }).c_str());
  }
  printf("\n");
}

// Drops `f` from the page cache (synced first: only clean pages are
// dropped); the cat that follows reads it back in one pass.
void DropFromCache(const File& f) {
  const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("cannot open " + f.path.string());
  if (fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
    Die("cannot drop " + f.path.string() + " from the page cache");
  close(fd);
}

// ---- What a rename over an existing file costs -----------------------------

void WriteOf(const fs::path& p, size_t bytes, bool sync) {
  static const std::vector<char> data(bytes, 'x');
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data.data(), bytes) != (ssize_t)bytes || (sync && fdatasync(fd) != 0)) Die("cannot write " + p.string());
  close(fd);
}

// Each step alone, in `dir`, with files of a TAP's size: a rename onto a
// fresh name; onto the file that the rename before left (as a converter
// run replaces its last output); the same with the new file's data on disk
// first; onto an empty file; and the unlink of such a file by itself.
void RenameSteps(const fs::path& dir, size_t bytes, int runs) {
  const fs::path a = dir / "NEW.TMP", b = dir / "OUT.TAP", c = dir / "OTHER";
  std::vector<double> fresh, over, synced, empty, unlinked;
  for (int r = 0; r < runs; ++r) {
    fs::remove(b);
    WriteOf(a, bytes, false);
    auto t0 = std::chrono::steady_clock::now();
    rename(a.c_str(), b.c_str());
    fresh.push_back(Seconds(t0));
    WriteOf(a, bytes, false);
    t0 = std::chrono::steady_clock::now();
    rename(a.c_str(), b.c_str());
    over.push_back(Seconds(t0));
    WriteOf(a, bytes, true);
    t0 = std::chrono::steady_clock::now();
    rename(a.c_str(), b.c_str());
    synced.push_back(Seconds(t0));
    WriteOf(b, 0, false);
    WriteOf(a, bytes, false);
    t0 = std::chrono::steady_clock::now();
    rename(a.c_str(), b.c_str());
    empty.push_back(Seconds(t0));
    WriteOf(c, bytes, true);
    t0 = std::chrono::steady_clock::now();
    unlink(c.c_str());
    unlinked.push_back(Seconds(t0));
  }
  fs::remove(b);
  printf("rename of a %.1f MB file, medians of %d (ms): onto a fresh name %.3f; onto the last output %.3f;\n"
         "  the same with the new file's data on disk first %.3f; onto an empty file %.3f;\n"
         "  the unlink of such a file alone %.3f\n",
         bytes / 1e6, runs, Median(fresh) * 1e3, Median(over) * 1e3, Median(synced) * 1e3, Median(empty) * 1e3,
         Median(unlinked) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  fs::create_directories(o.dir);
  std::vector<File> recs;
  // A Kernal signal at 44100 Hz and a pulse mix at 48000 Hz, at each size.
  for (auto [kind, hz] : {std::pair{rec::Kind::kKernal, 44100}, std::pair{rec::Kind::kMix, 48000}})
    for (double mb : o.sizes) recs.push_back(Recording(o, kind, hz, mb));
  std::vector<File> big;
  if (o.big > 0) big.push_back(Recording(o, rec::Kind::kKernal, 44100, o.big));
  malloc_trim(0);  // the generator's buffers, so that the floor below stays low
  const fs::path work = o.dir / "out";
  fs::create_directories(work);

  const cpu_set_t everything = FirstProcessors(0);
  const int allowed = CPU_COUNT(&everything);
  printf("machine: %s, %d processors allowed; load average at the start %s\n", CpuModel().c_str(), allowed,
         Load().c_str());
  printf("converter: %s\n", o.vordaxil.c_str());
  if (!o.baseline.empty()) printf("baseline:  %s\n", o.baseline.c_str());
  if (!o.narrower.empty()) printf("narrower:  %s\n", o.narrower.c_str());
  printf("each figure: the median of %d runs, cat and the converters in turn, files warm;\n", o.runs);
  printf("fresh: the converter writing a new name; replace: replacing the TAP of its run before\n");
  if (o.idle > 0) printf("idle: the median of %d conversions, each after %d s without work, against the fresh median\n", o.idle_runs, o.idle);
  printf("peak RSS: the most of the converter's runs, as wait4 reports it (this program's own: %.1f MiB)\n",
         ResidentKiB() / 1024.0);
  printf("chosen: threads, kernel and reader, worked out in this process under the same processors;\n"
         "  wN: of the chunks, N converted by the writer itself because their thread was late\n\n");
  printf("%-20s %5s %-20s %7s %8s %6s %8s %6s %8s %6s %8s %6s %9s\n", "recording", "cpus", "chosen", "cat ms",
         "fresh", "/cat", "replace", "/cat", "baseline", "/cat", "idle", "/warm", "peak RSS");

  long outputs = 0;
  for (const std::string& c : o.cpus) {
    const int count = c == "all" ? 0 : atoi(c.c_str());
    if (count > allowed) continue;
    const cpu_set_t set = FirstProcessors(count);
    const OnProcessors on(set);
    for (size_t i = 0; i < recs.size(); ++i) {
      const File& f = recs[i];
      const std::string chosen = o.own ? Apart([&] { return Choices(f); }) : "?";
      const std::vector<std::string> cat = {f.path.string()};
      auto fresh = [&](const std::string& program) {
        // A name no run has written: no old output for the rename to drop.
        const std::string tap = "OUT-" + std::to_string(++outputs) + ".TAP";
        const Timing t = Run(program, {f.path.string(), tap}, work);
        fs::remove(work / tap);
        return t;
      };
      auto replace = [&] { return Run(o.vordaxil, {f.path.string(), "OUT.TAP"}, work); };
      DropFromCache(f);
      Run("/bin/cat", cat, work);  // into the page cache afresh, and the programs' pages too
      fresh(o.vordaxil);
      replace();
      if (!o.baseline.empty()) fresh(o.baseline);
      if (!o.narrower.empty()) fresh(o.narrower);
      std::vector<double> tc, tf, tr, tb, tn;
      long rss = 0;
      for (int r = 0; r < o.runs; ++r) {
        // Each in turn, starting one further on each time, so that none
        // always follows the same one.
        for (int k = 0; k < 5; ++k) {
          switch ((r + k) % 5) {
            case 0: tc.push_back(Run("/bin/cat", cat, work).seconds); break;
            case 1: {
              const Timing t = fresh(o.vordaxil);
              tf.push_back(t.seconds);
              rss = std::max(rss, t.maxrss_kib);
              break;
            }
            case 2: {
              const Timing t = replace();
              tr.push_back(t.seconds);
              rss = std::max(rss, t.maxrss_kib);
              break;
            }
            case 3:
              if (!o.baseline.empty()) tb.push_back(fresh(o.baseline).seconds);
              break;
            case 4:
              if (!o.narrower.empty()) tn.push_back(fresh(o.narrower).seconds);
              break;
          }
        }
      }
      fs::remove(work / "OUT.TAP");
      const double mc = Median(tc), mf = Median(tf), mr = Median(tr);
      char base[32] = "-", baseratio[32] = "-", idlems[32] = "-", idleratio[32] = "-";
      if (!tb.empty()) {
        snprintf(base, sizeof base, "%.2f", Median(tb) * 1e3);
        snprintf(baseratio, sizeof baseratio, "%.2f", Median(tb) / mc);
      }
      if (o.idle > 0 && i == 0) {
        std::vector<double> ti;
        for (int r = 0; r < o.idle_runs; ++r) {
          sleep((unsigned)o.idle);
          const Timing t = fresh(o.vordaxil);
          ti.push_back(t.seconds);
          rss = std::max(rss, t.maxrss_kib);
        }
        snprintf(idlems, sizeof idlems, "%.2f", Median(ti) * 1e3);
        snprintf(idleratio, sizeof idleratio, "%.2f", Median(ti) / mf);
      }
      printf("%-20s %5d %-20s %7.2f %8.2f %6.2f %8.2f %6.2f %8s %6s %8s %6s %5.2f MiB\n", f.name.c_str(),
             CPU_COUNT(&set), chosen.c_str(), mc * 1e3, mf * 1e3, mf / mc, mr * 1e3, mr / mc, base, baseratio,
             idlems, idleratio, rss / 1024.0);
      if (!tb.empty()) printf("%-20s %5s %-20s fresh against the baseline: %.2f\n", "", "", "", mf / Median(tb));
      if (!tn.empty())
        printf("%-20s %5s %-20s without the widest kernel: %.2f ms, %.2f of cat%s\n", "", "", "", Median(tn) * 1e3,
               Median(tn) / mc,
               tb.empty() ? "" : (", " + std::to_string(Median(tn) / Median(tb)).substr(0, 4) + " of the baseline").c_str());
      if (o.own) {
        // The same in process, against the floor of reading alone.
        printf("%s", Apart([&] {
                 const int threads = ScanThreads(f.size);
                 const double streamed = StreamTime(f, kReadAuto, o.runs);
                 const double floor = ReadingTime(f, threads, 0, o.runs);
                 char line[512];
                 int at = snprintf(line, sizeof line,
                                   "%-20s %5s %-20s in process: stream %.2f ms, reading alone with pread on %d "
                                   "threads %.2f ms (%.2f)",
                                   "", "", "", streamed * 1e3, threads, floor * 1e3, streamed / floor);
                 if (threads <= 2) {
                   const double pread = StreamTime(f, kReadPread, o.runs);
                   const double mapped = StreamTime(f, kReadMapped, o.runs);
                   at += snprintf(line + at, sizeof line - (size_t)at,
                                  ";\n%-20s %5s %-20s   stream with pread %.2f ms, mapped %.2f ms", "", "", "",
                                  pread * 1e3, mapped * 1e3);
                 }
                 if (threads == 1) {
                   const double floormapped = ReadingTime(f, 1, kMapWindow, o.runs);
                   at += snprintf(line + at, sizeof line - (size_t)at, "; reading alone mapped %.2f ms",
                                  floormapped * 1e3);
                 }
                 return std::string(line) + "\n";
               }).c_str());
        printf("%-20s %5s %-20s this program's own resident memory: %.1f MiB\n", "", "", "", ResidentKiB() / 1024.0);
        if (i == 0) ReadingFloors(f, CPU_COUNT(&set), mc, o);
      }
      fflush(stdout);
    }
    for (const File& f : big) {
      const std::vector<std::string> cat = {f.path.string()};
      Run("/bin/cat", cat, work);
      const double tc = Run("/bin/cat", cat, work).seconds;
      const std::string tap = "OUT-" + std::to_string(++outputs) + ".TAP";
      const Timing t = Run(o.vordaxil, {f.path.string(), tap}, work);
      fs::remove(work / tap);
      printf("%-20s %5d %-20s %7.2f %8.2f %6.2f %8s %6s %8s %6s %8s %6s %5.2f MiB\n", f.name.c_str(),
             CPU_COUNT(&set), o.own ? Apart([&] { return Choices(f); }).c_str() : "?", tc * 1e3, t.seconds * 1e3, t.seconds / tc, "-", "-",
             "-", "-", "-", "-", t.maxrss_kib / 1024.0);
      fflush(stdout);
    }
  }
  printf("\n");
  RenameSteps(work, recs.empty() ? 7600000 : (size_t)(recs.back().size / 21), 15);
  return 0;
}
