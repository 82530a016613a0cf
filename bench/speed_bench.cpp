// The whole run against reading the file: times `vordaxil FILE OUT.TAP`
// and `cat FILE > /dev/null` on the same recordings, in the same run,
// alternating, both warm in the page cache, each with its standard output
// on /dev/null (never a pipe that this program would have to drain), and
// prints the medians, their ratio, the threads the converter uses and its
// peak resident memory, as it is and against the file's size. Then, after
// the machine has been left idle for a few seconds, one more conversion:
// a virtual machine may hand the pages freed by the last run back to its
// host meanwhile, and a first run after a pause pays for getting them
// again. It does so with the process allowed on one processor, on two, on
// six and on all of them. Every conversion writes a fresh output name, so that no
// old TAP is replaced.
//
//   speed_bench [--dir DIR] [--sizes 10,40,160] [--runs 9] [--cpus 1,2,6,all]
//               [--idle SECONDS (5; 0: none)] [--vordaxil PATH]
//
// The recordings (see recordings.h) are written into DIR once and kept.
// Compare the ratios within one run: absolute times depend on the machine
// and on what else runs on it.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recordings.h"
#include "vordaxil.h"

namespace fs = std::filesystem;
namespace rec = recordings;

namespace {

struct Options {
  fs::path dir = fs::absolute("bench-data");
  std::vector<double> sizes = {10, 40, 160};  // MB of 10^6 bytes
  int runs = 9;
  std::vector<std::string> cpus = {"1", "2", "6", "all"};
  int idle = 5;  // seconds before the run after idle
  std::string vordaxil = VORDAXIL_EXE;
  bool own = true;  // the converter built with this program: its thread count is known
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
    } else if (a == "--vordaxil") {
      o.vordaxil = v;
      o.own = false;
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

struct Timing {
  double seconds;
  long maxrss_kib;
};

// Runs argv with standard output on /dev/null and the given processors.
Timing Run(const std::vector<std::string>& args, const cpu_set_t& cpus, const fs::path& cwd) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) _exit(126);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4 failed");
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(args[0] + " failed on " + args[1]);
  return {std::chrono::duration<double>(t1 - t0).count(), ru.ru_maxrss};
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

std::vector<File> Recordings(const Options& o) {
  fs::create_directories(o.dir);
  std::vector<File> files;
  // A Kernal signal at 44100 Hz and a pulse mix at 48000 Hz, at each size.
  for (auto [kind, rate] : {std::pair{rec::Kind::kKernal, 44100}, std::pair{rec::Kind::kMix, 48000}}) {
    for (double mb : o.sizes) {
      char name[64];
      snprintf(name, sizeof name, "%s-%d-%gMB", rec::KindName(kind), rate, mb);
      File f{name, o.dir / (std::string(name) + ".voc"), kind, rate, mb, 0};
      const size_t bytes = (size_t)(mb * 1e6);
      std::error_code ec;
      if (fs::file_size(f.path, ec) != bytes || ec) {
        fprintf(stderr, "writing %s ...\n", f.path.c_str());
        if (!rec::WriteVoc(f.path.string() + ".part", kind, rate, bytes))
          Die("cannot write " + f.path.string());
        fs::rename(f.path.string() + ".part", f.path);
      }
      f.size = (int64_t)fs::file_size(f.path);
      files.push_back(f);
    }
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const std::vector<File> files = Recordings(o);
  malloc_trim(0);  // the generator's buffers, so that the floor below stays low
  const fs::path work = o.dir / "out";
  fs::create_directories(work);

  const cpu_set_t everything = FirstProcessors(0);
  const int allowed = CPU_COUNT(&everything);
  printf("machine: %s, %d processors allowed\n", CpuModel().c_str(), allowed);
  printf("converter: %s%s\n", o.vordaxil.c_str(),
         o.own ? (std::string(", scan kernel ") + ScanKernelName(scankernel)).c_str() : "");
  printf("each figure: the median of %d runs, vordaxil and cat alternating, files warm;\n", o.runs);
  if (o.idle > 0) printf("idle: one conversion after %d s without work, against the median\n", o.idle);
  printf("peak RSS as wait4 reports it (this program's own: %.1f MiB)\n\n",
         ResidentKiB() / 1024.0);
  printf("%-22s %8s %7s %5s %7s %9s %12s %7s %9s %6s %9s %13s\n", "recording", "MB", "Hz", "cpus", "threads",
         "cat ms", "vordaxil ms", "ratio", "idle ms", "/warm", "peak RSS", "RSS - file");

  struct Row {
    std::string file, cpus;
    double ratio, vordaxil;
  };
  std::vector<Row> rows;
  long outputs = 0;
  for (const std::string& c : o.cpus) {
    const int count = c == "all" ? 0 : atoi(c.c_str());
    if (count > allowed) continue;
    const cpu_set_t set = FirstProcessors(count);
    const int ncpus = CPU_COUNT(&set);
    for (const File& f : files) {
      // The thread count the converter picks, under the same affinity.
      std::string threads = "?";
      if (o.own) {
        cpu_set_t mine;
        sched_getaffinity(0, sizeof mine, &mine);
        sched_setaffinity(0, sizeof set, &set);
        threads = std::to_string(ScanThreads(f.size));
        sched_setaffinity(0, sizeof mine, &mine);
      }
      const std::vector<std::string> cat = {"cat", f.path.string()};
      auto convert = [&] {
        // A name no run has written: no old output for the rename to drop.
        const fs::path tap = work / ("OUT-" + std::to_string(++outputs) + ".TAP");
        const Timing t = Run({o.vordaxil, f.path.string(), tap.string()}, set, work);
        fs::remove(tap);
        return t;
      };
      Run(cat, set, work);  // into the page cache, and the program's pages too
      convert();
      std::vector<double> tc, tv;
      long rss = 0;
      for (int r = 0; r < o.runs; ++r) {
        if (r % 2 == 0) {
          tc.push_back(Run(cat, set, work).seconds);
          Timing t = convert();
          tv.push_back(t.seconds);
          rss = std::max(rss, t.maxrss_kib);
        } else {
          Timing t = convert();
          tv.push_back(t.seconds);
          rss = std::max(rss, t.maxrss_kib);
          tc.push_back(Run(cat, set, work).seconds);
        }
      }
      const double mc = Median(tc), mv = Median(tv);
      double idle = 0;
      if (o.idle > 0) {
        sleep((unsigned)o.idle);
        const Timing t = convert();
        idle = t.seconds;
        rss = std::max(rss, t.maxrss_kib);
      }
      const double over = (rss * 1024.0 - (double)f.size) / (1024.0 * 1024.0);
      char idlems[32] = "-", idleratio[32] = "-";
      if (o.idle > 0) {
        snprintf(idlems, sizeof idlems, "%.2f", idle * 1e3);
        snprintf(idleratio, sizeof idleratio, "%.2f", idle / mv);
      }
      printf("%-22s %8.2f %7d %5d %7s %9.2f %12.2f %7.2f %9s %6s %5.2f MiB %+9.2f MiB\n", f.name.c_str(),
             (double)f.size / 1e6, rec::StatedRate(f.rate), ncpus, threads.c_str(), mc * 1e3, mv * 1e3, mv / mc,
             idlems, idleratio, rss / 1024.0, over);
      fflush(stdout);
      rows.push_back({f.name, c, mv / mc, mv});
    }
  }

  // The threaded path's scaling: one processor against two, file by file.
  bool header = false;
  for (const Row& one : rows) {
    if (one.cpus != "1") continue;
    for (const Row& two : rows)
      if (two.cpus == "2" && two.file == one.file) {
        if (!header) printf("\nfrom 1 to 2 processors, the whole run is faster by:\n");
        header = true;
        printf("  %-22s %5.2fx\n", one.file.c_str(), one.vordaxil / two.vordaxil);
      }
  }
  return 0;
}
