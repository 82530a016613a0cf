// The stream against the reference. The same VOC file, loaded whole by
// LoadVOC and converted by the writer's loop over GetPulse and PulseLen, and
// walked by WalkVOC and converted as its samples are read, with every kernel
// that this processor runs, on one thread and on several, in chunks from the
// automatic size down to a sample: the result, every line printed, the TAP
// byte for byte, the files in the folder and the state left (rawlen, rate,
// silence, cur, last, bufpos, wlen, len) must be the same. Chunks of one to
// a few samples put chunk edges everywhere: inside a half-wave, between the
// two halves of a wave, on the edge of a sound block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

// ---- A run in-process ----------------------------------------------------

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the VOC file as the configuration's path does (LoadVOC for the
// reference, WalkVOC for the fast kernels) and, when it is taken, writes its
// TAP as main would; checks that the stream ran in the shape asked for.
Conversion RunPath(const Bytes& voc, const ScanConfig& c) {
  ResetConverterState();  // first: the reset puts the fast paths' controls back too
  UsingConfig use(c);
  EXPECT_TRUE(scankernel == c.kernel && scanthreads == c.threads && scanchunk == c.chunk)
      << "the configuration is not in force: " << ConfigName(c);
  TempDir dir;
  WriteFile(dir / "in.voc", voc);
  const Conversion o = ReadAndConvert(dir.path());
  EXPECT_EQ(ifh, -1) << ConfigName(c) << ": the input is still open";
  if (c.kernel != kScanReference && o.loaded == kLoadOk && o.rawlen > 0) {
    // As many threads as asked for, where there are chunks enough for them
    // (memory and threads are there in a test's process).
    // Two threads that read the mapping take chunks of a window each.
    const bool windows = c.threads == 2 && c.chunk == 0 && streamrun.reader == kReadMapped;
    const int64_t chunk = c.chunk > 0 ? c.chunk : windows ? kMapAlign : kStreamChunk;
    const int64_t chunks = (o.rawlen + chunk - 1) / chunk;
    if (c.threads > 0) {
      EXPECT_EQ(streamrun.threads, std::min<int64_t>(c.threads, chunks)) << ConfigName(c);
    }
    if (streamrun.threads <= 2 && c.reader != kReadAuto) {
      EXPECT_EQ(streamrun.reader, c.reader) << ConfigName(c);
    }
    if (streamrun.threads > 2) {
      EXPECT_EQ(streamrun.reader, kReadPread) << ConfigName(c);
    }
  }
  ExpectInvariants(dir.path(), dir / "in.voc", voc);
  ResetConverterState();
  return o;
}

void ExpectSame(const Conversion& want, const Conversion& got, const std::string& what) {
  EXPECT_EQ(got.loaded, want.loaded) << what;
  EXPECT_EQ(got.out, want.out) << what;
  EXPECT_EQ(got.files, want.files) << what;
  ASSERT_EQ(got.tap.size(), want.tap.size()) << what;
  if (got.tap != want.tap) {
    size_t i = 0;
    while (got.tap[i] == want.tap[i]) ++i;
    ADD_FAILURE() << what << ": first difference at byte " << i << " of " << want.tap.size();
  }
  EXPECT_EQ(got.rawlen, want.rawlen) << what;
  EXPECT_EQ(got.rate, want.rate) << what;
  EXPECT_EQ(got.silence, want.silence) << what;
  EXPECT_EQ(got.cur, want.cur) << what;
  EXPECT_EQ(got.last, want.last) << what;
  EXPECT_EQ(got.bufpos, want.bufpos) << what;
  EXPECT_EQ(got.wlen, want.wlen) << what;
  EXPECT_EQ(got.len, want.len) << what;
}

// The reference's run on `voc`, then every fast path's.
void ExpectEveryPathAgrees(const std::string& what, const Bytes& voc, bool small = true) {
  const Conversion want = RunPath(voc, kReferenceConfig);
  for (const ScanConfig& c : FastScanConfigs(small)) ExpectSame(want, RunPath(voc, c), what + ", " + ConfigName(c));
}

const Bytes H = VocHeader();

// The samples in one type-9 block at `r` Hz; and the same samples cut into
// a type-9 block and continuations of uneven sizes, with blocks without
// samples between them, so that block edges fall anywhere in the waves.
Bytes OneBlock(const Bytes& s, int32_t r) { return H + Sound9(r, s) + Terminator(); }

Bytes ManyBlocks(const Bytes& s, int32_t r, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes voc = H;
  size_t at = 0;
  bool first = true;
  while (at < s.size() || first) {
    const size_t n = std::min(s.size() - at, (size_t)(1 + gen() % (gen() % 2 ? 9 : 5000)));
    voc += first ? Sound9(r, s.substr(at, n)) : Sound2(s.substr(at, n));
    first = false;
    at += n;
    if (gen() % 4 == 0) voc += Block(5, "between");
  }
  return voc + Terminator();
}

// Half-waves of the given lengths, alternating from `high`.
Bytes Runs(const std::vector<int>& lengths, bool high = true) {
  Bytes s;
  for (int n : lengths) {
    s.append((size_t)n, high ? '\xC8' : '\x32');
    high = !high;
  }
  return s;
}

// Waves around the nominal tape lengths at `r` Hz, with some jitter: what a
// recording of a C64 tape mostly holds.
Bytes TapeLike(int32_t r, size_t samples, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int> lengths;
  size_t total = 0;
  while (total < samples) {
    const int units = (int[]){48, 66, 86}[gen() % 3] + (int)(gen() % 9) - 4;
    const int half = std::max(1, (int)((int64_t)units * 4 * r / 985248) + (int)(gen() % 3) - 1);
    lengths.push_back(half);
    total += (size_t)half;
  }
  return Runs(lengths, seed % 2 == 0);
}

// The rates of common writers and the time constants of type-1 blocks, and
// 90667 Hz, at which no multiplier gives the table's units (see PulseTable).
const int32_t kRates[] = {8000, 11025, 22222, 43478, 45454, 47619, 90667, 96000};

}  // namespace

TEST(StreamConversion, TapeLikeRecordingsAtEveryRate) {
  for (int32_t r : kRates) {
    const Bytes s = TapeLike(r, 20000, (uint32_t)r);
    ExpectEveryPathAgrees("tape-like at " + std::to_string(r) + " Hz", OneBlock(s, r));
    ExpectEveryPathAgrees("tape-like in many blocks at " + std::to_string(r) + " Hz", ManyBlocks(s, r, (uint32_t)r));
  }
}

TEST(StreamConversion, SingleSamplesAndNoise) {
  // Every sample a half-wave (more starts in a word than one pass over its
  // marks takes), and random bytes, whose half-waves are mostly one or two
  // samples long.
  Bytes alternate, noise;
  for (int i = 0; i < 9000; ++i) alternate += (char)(i % 2 ? 127 : 128);
  std::mt19937 gen(5);
  for (int i = 0; i < 9000; ++i) noise += (char)(gen() & 0xFF);
  for (int32_t r : {8000, 44100, 96000}) {
    ExpectEveryPathAgrees("single samples", OneBlock(alternate, r));
    ExpectEveryPathAgrees("single samples, odd count", ManyBlocks(alternate.substr(1), r, 1));
    ExpectEveryPathAgrees("noise", ManyBlocks(noise, r, 2));
  }
}

TEST(StreamConversion, HalfWavesAroundAndBeyond256Units) {
  // At each rate, half-waves from well below the first length worth 256
  // units to well beyond it, in every order, so that waves of 255, 256 and
  // more units and half-waves past the table's end all occur.
  for (int32_t r : kRates) {
    const int at256 = (int)((int64_t)256 * r / 123156) + 1;
    std::vector<int> lengths;
    std::mt19937 gen((uint32_t)r + 1);
    for (int i = 0; i < 300; ++i) lengths.push_back(1 + (int)(gen() % (2 * at256 + 40)));
    for (int d = -3; d <= 3; ++d) lengths.push_back(std::max(1, at256 + d));
    ExpectEveryPathAgrees("around 256 units at " + std::to_string(r) + " Hz", ManyBlocks(Runs(lengths), r, 3));
  }
}

TEST(StreamConversion, VeryLongHalfWaves) {
  // Half-waves far longer than a chunk or a block: chunks in which nothing
  // starts, and waves whose halves end several chunks on.
  for (int32_t r : {8000, 44100}) {
    ExpectEveryPathAgrees("one half-wave", OneBlock(Bytes(20000, '\xE0'), r));
    ExpectEveryPathAgrees("long, short, long", ManyBlocks(Runs({9000, 3, 12000, 1, 1, 5000}, false), r, 4));
    ExpectEveryPathAgrees("long at both ends", OneBlock(Runs({9000, 5, 7, 9, 11, 13, 7000}), r));
  }
  // At 1 Hz a half-wave is worth more units than an int holds.
  ExpectEveryPathAgrees("beyond the int range", OneBlock(Runs({17438, 17438, 1, 17437}), 1));
}

TEST(StreamConversion, EdgesOfWordsChunksAndBuffers) {
  // Starts on either side of every 64-sample word edge, a recording whose
  // last wave has one half, a few samples in blocks of one, and data
  // lengths around the 16384-byte staging.
  std::vector<int> edges;
  for (int run : {1, 62, 63, 64, 65, 66, 127, 128, 129, 1, 1, 64, 64, 1}) edges.push_back(run);
  for (int32_t r : {22222, 47619}) {
    ExpectEveryPathAgrees("word edges", OneBlock(Runs(edges), r));
    ExpectEveryPathAgrees("word edges, from low", ManyBlocks(Runs(edges, false), r, 5));
  }
  for (const std::string& s : {std::string("\x10"), std::string("\xF0"), std::string("\x10\xF0"),
                               std::string("\xF0\xF0\x10"), std::string("\x10\xF0\x10\xF0\x10")}) {
    ExpectEveryPathAgrees("a few samples", OneBlock(s, 44100));
    Bytes ones = H + Sound9(44100, s.substr(0, 1));
    for (size_t i = 1; i < s.size(); ++i) ones += Sound2(s.substr(i, 1));
    ExpectEveryPathAgrees("a few samples, a block each", ones + Terminator());
  }
  for (int waves : {16383, 16384, 16385}) {
    Bytes s;
    for (int i = 0; i < waves; ++i) s += Samples({0, 0, 255});
    ExpectEveryPathAgrees(std::to_string(waves) + " waves", OneBlock(s, 44100), false);
  }
}

TEST(StreamConversion, RatesTheTableCannotCover) {
  // Above about 31 MHz a half-wave of 256 units is longer than the table,
  // and PulseLen answers for lengths beyond it.
  const Bytes s = Runs({70000, 1, 65535, 65536, 65537, 2, 3});
  for (int32_t r : {268435455, 40000000}) ExpectEveryPathAgrees("a very high rate", OneBlock(s, r), false);
}

TEST(StreamLoading, BlocksOfEveryKindBetweenSoundBlocks) {
  // Type 1, then type-2 continuations of uneven sizes, with silence, text,
  // markers, an extended block, unknown types and empty blocks between
  // them: the samples join with no gap however the chunks cut them.
  const Bytes a = TapeLike(22222, 5000, 1), b = TapeLike(22222, 777, 2), c = TapeLike(22222, 64, 3);
  const Bytes d = TapeLike(22222, 12345, 4);
  ExpectEveryPathAgrees(
      "continuations and other blocks",
      H + Sound1(211, a) + Sound2(b) + Silence(1000) + Sound2(c) + Block(5, "a comment") + Block(4, "") +
          Sound2(d) + Block(200, "?") + Block(8, Bytes("\x00\xD3\x00\x00", 4)) + Sound2(a) + Sound9(44100, b) +
          Terminator() + Sound2(c));
  ExpectEveryPathAgrees("blocks of one sample", H + Sound9(44100, "\x10") + Sound2("\xF0") + Sound2("\x10") +
                                                    Sound2("\xF0\x10") + Terminator());
  ExpectEveryPathAgrees("a block without samples ends the loading", H + Sound9(47619, d) + Sound2("") + Sound2(a));
}

TEST(StreamLoading, FilesCutShort) {
  // Cut inside a block's samples, inside a header, and inside a field: the
  // samples that are there are converted, with the same warnings.
  const Bytes big = TapeLike(43478, 30000, 8);
  const Bytes whole = H + Sound1(233, big) + Sound2(big) + Silence(10) + Sound2(big.substr(0, 9000));
  for (size_t cut : {whole.size() - 1, whole.size() - 4500, (size_t)26 + 6 + 30000 + 2,
                     (size_t)26 + 6 + 30000 + 4 + 15001, (size_t)26 + 6 + 20000, (size_t)31})
    ExpectEveryPathAgrees("cut at " + std::to_string(cut), whole.substr(0, cut));
}

TEST(StreamLoading, RefusedFilesAreRefusedAlike) {
  // Refused with the same result and the same lines, and nothing written;
  // or, with no samples, an empty TAP.
  const Bytes s = TapeLike(44100, 7000, 9);
  struct Row {
    const char* what;
    Bytes voc;
    bool taken;  // by the reference, with no samples
  } rows[] = {
      {"a continuation first", H + Sound2(s) + Sound9(44100, s), false},
      {"rate 0", H + Sound9(0, s), false},
      {"no signature", "Creative Voice Fil" + Bytes(8, 'x') + Sound9(44100, s), false},
      {"an empty file", "", false},
      {"the header alone", H, false},
      {"a terminator first", H + Terminator() + Sound9(44100, s), true},
  };
  for (const Row& row : rows) {
    const Conversion want = RunPath(row.voc, kReferenceConfig);
    EXPECT_EQ(want.loaded == kLoadOk, row.taken) << row.what;
    for (const ScanConfig& c : FastScanConfigs()) ExpectSame(want, RunPath(row.voc, c), std::string(row.what) + ", " + ConfigName(c));
  }
}

// ---- Large files, threads and the real run ---------------------------------

namespace {

// The processors this thread may run on, narrowed to the first `count`, and
// put back when it goes; programs started meanwhile inherit the narrowing.
class Affinity {
 public:
  explicit Affinity(int count) {
    sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < count; ++c)
      if (CPU_ISSET(c, &old_)) {
        CPU_SET(c, &some);
        ++taken;
      }
    sched_setaffinity(0, sizeof some, &some);
  }
  ~Affinity() { sched_setaffinity(0, sizeof old_, &old_); }
  Affinity(const Affinity&) = delete;
  Affinity& operator=(const Affinity&) = delete;

 private:
  cpu_set_t old_;
};

// The full name of a command on PATH, for a run that takes none other.
std::string OnPath(const std::string& tool) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t colon = dirs.find(':', from);
    if (colon == std::string::npos) colon = dirs.size();
    const fs::path p = fs::path(dirs.substr(from, colon - from)) / tool;
    if (access(p.c_str(), X_OK) == 0) return p.string();
    from = colon + 1;
  }
  return tool;
}

int AllowedProcessors() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

// A recording large enough for three threads where there are three
// processors: a type-1 block, a silence and continuations.
Bytes LargeRecording() {
  const Bytes s = TapeLike(44100, (size_t)(3 * kBytesPerThread), 11);
  const size_t cut = s.size() / 3;
  return H + Sound1(233, s.substr(0, cut)) + Silence(100) + Sound2(s.substr(cut, cut)) +
         Sound2(s.substr(2 * cut)) + Terminator();
}

}  // namespace

TEST(StreamLoading, ALargeRecordingOnEveryKernelAndThreadCount) {
  // Chunks of the automatic size, many of them, and edges falling at
  // uneven places; each thread count from one up.
  const Bytes voc = LargeRecording();
  const Conversion want = RunPath(voc, kReferenceConfig);
  ASSERT_EQ(want.loaded, kLoadOk);
  for (ScanKernel k : kFastScanKernels) {
    if (!CanRunScanKernel(k)) continue;
    for (ScanConfig c : {ScanConfig{k, 0, 0}, ScanConfig{k, 1, 0}, ScanConfig{k, 2, 0}, ScanConfig{k, 3, 100003}, ScanConfig{k, 6, 65536},
                     ScanConfig{k, 16, 4099}, ScanConfig{k, 1, 0, kReadMapped}, ScanConfig{k, 2, 0, kReadMapped},
                     ScanConfig{k, 2, 0, kReadPread}, ScanConfig{k, 2, 100003, kReadMapped}})
      ExpectSame(want, RunPath(voc, c), "large, " + ConfigName(c));
  }
}

TEST(StreamLoading, ALargeRecordingInThousandsOfBlocks) {
  // Sound blocks of 1 to 5000 samples with other blocks between them: the
  // chunks of threads that read the mapping end at every block's end, and
  // a chunk's sample before lies behind a block header.
  const Bytes voc = ManyBlocks(TapeLike(44100, (size_t)(3 * kBytesPerThread), 12), 44100, 7);
  const Conversion want = RunPath(voc, kReferenceConfig);
  ASSERT_EQ(want.loaded, kLoadOk);
  const ScanKernel k = WidestScanKernel();
  for (ScanConfig c : {ScanConfig{k, 1, 0, kReadMapped}, ScanConfig{k, 2, 0, kReadMapped}, ScanConfig{k, 2, 0, kReadPread},
                       ScanConfig{k, 6, 0}, ScanConfig{kScanPortable, 2, 0, kReadMapped}})
    ExpectSame(want, RunPath(voc, c), "many blocks, " + ConfigName(c));
}

namespace {

// What the stream handed to the sink, and how the sink behaves: the calls
// come one at a time, from the calling thread or a worker.
struct SinkBehaviour {
  int fail_at = 0;       // the call that fails with ENOSPC, 0 for none
  int caller_sleep = 0;  // ms each call of the calling thread takes
  int worker_sleep = 0;  // and each call of a worker
};
struct SinkLog {
  SinkBehaviour how;
  std::thread::id caller;
  std::string bytes;
  int calls = 0;
};
SinkLog sinklog;

int LoggingSink(const unsigned char* p, int32_t n) {
  SinkLog& l = sinklog;
  const bool worker = std::this_thread::get_id() != l.caller;
  ++l.calls;
  if (l.calls == l.how.fail_at) return ENOSPC;
  std::this_thread::sleep_for(std::chrono::milliseconds(worker ? l.how.worker_sleep : l.how.caller_sleep));
  l.bytes.append(reinterpret_cast<const char*>(p), (size_t)n);
  return 0;
}

}  // namespace

TEST(StreamConversion, WritesHandedToTheWorkersKeepTheirOrderAndTheirErrors) {
  // Short waves, so that the data is several times the writer's buffer:
  // with pread on several threads the full buffers are written by whichever
  // worker is free, or by the writer when it has no buffer left.
  std::mt19937 gen(5);
  std::vector<int> lengths(4u << 20);
  for (int& n : lengths) n = 1 + (int)(gen() % 4);
  const Bytes voc = OneBlock(Runs(lengths), 44100);
  const Conversion want = RunPath(voc, kReferenceConfig);
  ASSERT_EQ(want.loaded, kLoadOk);
  const std::string data = want.tap.substr(20);
  ASSERT_GT(data.size(), (size_t)(6 * kStreamChunk));
  struct Row {
    const char* what;
    int threads;
    SinkBehaviour sink;
  } rows[] = {
      {"three threads", 3, {}},
      {"six threads, the writer's own writes slow", 6, {.caller_sleep = 3}},
      {"four threads, the workers' writes slow: the writer runs out of buffers", 4, {.worker_sleep = 3}},
      {"four threads, the third write fails", 4, {.fail_at = 3}},
      {"six threads, the writer's writes slow and the fifth fails", 6, {.fail_at = 5, .caller_sleep = 3}},
  };
  TempDir dir;
  WriteFile(dir / "in.voc", voc);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ResetConverterState();
    UsingConfig use({WidestScanKernel(), row.threads, 0, kReadPread});
    int walked = -1;
    CapturingStdout([&] { walked = WalkVOC((dir / "in.voc").c_str()); });
    ASSERT_EQ(walked, kLoadOk);
    sinklog = SinkLog{row.sink, std::this_thread::get_id(), {}, 0};
    int32_t bytes = 0, lastbyte = 0;
    int err = 0;
    const StreamResult r = ConvertStream(LoggingSink, &bytes, &lastbyte, &err);
    EXPECT_EQ(streamrun.threads, row.threads);
    if (row.sink.fail_at == 0) {
      EXPECT_EQ(r, kStreamOk);
      EXPECT_EQ(err, 0);
      EXPECT_EQ(bytes, (int32_t)data.size());
      EXPECT_TRUE(sinklog.bytes == data) << sinklog.bytes.size() << " bytes of " << data.size();
    } else {
      // Nothing is written after the failure, and what went before is the
      // data's beginning.
      EXPECT_EQ(r, kStreamCannotWrite);
      EXPECT_EQ(err, ENOSPC);
      EXPECT_EQ(sinklog.calls, row.sink.fail_at);
      EXPECT_EQ(sinklog.bytes, data.substr(0, sinklog.bytes.size()));
      EXPECT_GE(sinklog.bytes.size(), (size_t)(row.sink.fail_at - 1) * (256u << 10));
    }
    // Which thread wrote them depends on the scheduler (on one processor
    // the writer may write every one); that they were handed does not.
    EXPECT_GT(streamrun.handed, 0);
    EXPECT_EQ(ifh, -1);
    ResetConverterState();
  }
}

TEST(FastPathsEndToEnd, ThreadsFollowTheAffinityAndTheFileSize) {
  ASSERT_EQ(scanthreads, 0);
  const int cpus = AllowedProcessors();
  EXPECT_EQ(ScanThreads(0), 1);
  EXPECT_EQ(ScanThreads(kBytesPerThread - 1), 1) << "a small file stays on one thread";
  EXPECT_EQ(ScanThreads(3 * kBytesPerThread), std::min(cpus, 3));
  EXPECT_EQ(ScanThreads(int64_t{1} << 40), std::min(cpus, kAutoThreads)) << "more only wait on memory";
  {
    Affinity one(1);
    EXPECT_EQ(ScanThreads(int64_t{1} << 30), 1) << "one processor, one thread";
  }
  if (cpus >= 2) {
    Affinity two(2);
    EXPECT_EQ(ScanThreads(int64_t{1} << 30), 2);
  }
}

TEST(FastPathsEndToEnd, TheExecutableWritesTheReferenceTapUnderEveryLimit) {
  // Run on all processors and on one, with a stack of 16 KiB (so that
  // nothing large may sit on a stack, a thread's included), and as a user
  // who may start no further process, so that no thread can be made: the
  // executable must print what the reference prints in-process, write its
  // TAP and end with status 0.
  TempDir dir;
  const Bytes voc = LargeRecording();
  WriteFile(dir / "in.voc", voc);
  const Conversion want = RunPath(voc, kReferenceConfig);
  ASSERT_EQ(want.loaded, kLoadOk);
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "in.voc", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // The limit on processes counts those of the user: one that nothing else
  // runs as, so that no other test's process is counted.
  const std::string user = std::to_string(60000 + getpid() % 5000);
  // The stack without address randomisation (setarch -R), which would place
  // its top up to 8 KiB further down in one run and not the next; where the
  // system refuses to turn it off, 8 KiB more give every run 16 at least.
  const bool fixed = Have("setarch") && kit::Run(OnPath("setarch"), dir.path(), {"-R", "true"}).status == 0;
  const std::vector<std::string> small_stack = fixed ? std::vector<std::string>{"setarch", "-R", "prlimit", "--stack=16384"}
                                                     : std::vector<std::string>{"prlimit", "--stack=24576"};
  struct Row {
    const char* what;
    int cpus;                       // 0: all
    std::vector<std::string> wrap;  // the command the run goes through
  } rows[] = {
      {"all processors", 0, {}},
      {"one processor", 1, {}},
      {"a stack of 16 KiB", 0, small_stack},
      {"no thread can be made", 0,
       {"prlimit", "--nproc=1", "setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"}},
  };
  // A copy of the executable that any user may read, as a tool that loads
  // it itself (valgrind) must.
  fs::copy_file(VordaxilExe(), dir / "vordaxil");
  fs::permissions(dir / "vordaxil", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool other_user = row.wrap.size() > 2 && row.wrap[2] == "setpriv";
    const bool second = row.wrap.size() > 2;  // a second program behind the first
    if (!row.wrap.empty() && (!Have(row.wrap[0]) || (second && !Have(row.wrap[2])) || (other_user && geteuid() != 0))) {
      ADD_FAILURE() << row.what << ": needs " << row.wrap[0] << (second ? ", " + row.wrap[2] : "")
                    << (other_user ? " and root" : "");
      continue;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's frames are larger than any the program has, and its
    // leak check makes a thread of its own as the run ends.
    if (!row.wrap.empty()) continue;
#endif
    std::optional<Affinity> narrow;
    if (row.cpus > 0) narrow.emplace(row.cpus);
    fs::remove(dir / "out.tap");
    std::vector<std::string> args(row.wrap.begin() + (row.wrap.empty() ? 0 : 1), row.wrap.end());
    args.insert(args.end(), {(dir / "vordaxil").string(), "in.voc", "out.tap"});
    const RunResult r = row.wrap.empty() ? RunVordaxil(dir.path(), {"in.voc", "out.tap"})
                                         : kit::Run(OnPath(row.wrap[0]), dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(kBanner) + want.out) << r.err;
    EXPECT_TRUE(ReadFile(dir / "out.tap") == want.tap) << "the TAP differs";
    ExpectInvariants(dir.path(), dir / "in.voc", voc);
  }
  fs::remove(dir / "vordaxil");
}

TEST(FastPathsEndToEnd, NoMemoryForEveryThreadLeavesTheWorkToFewer) {
  // The first request of 1 MB or more fails: the threads' memory is one
  // such block, and the run must go on with fewer threads and write the
  // reference's TAP. (Where the processors allow one thread only,
  // the run makes no such request and the check is of the TAP alone.)
  if (const std::string why = FaultsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const char* preload = getenv("LD_PRELOAD");
  if (preload != nullptr && strstr(preload, "vgpreload") != nullptr)
    GTEST_SKIP() << "under valgrind, which replaces malloc in the run";
  TempDir dir;
  const Bytes voc = LargeRecording();
  WriteFile(dir / "in.voc", voc);
  const Conversion want = RunPath(voc, kReferenceConfig);
  ASSERT_EQ(want.loaded, kLoadOk);
  RunOptions opt;
  opt.faults = "malloc:1:ENOMEM:1000000";
  const RunResult r = RunVordaxil(dir.path(), {"in.voc", "out.tap"}, opt);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string(kBanner) + want.out);
  EXPECT_TRUE(ReadFile(dir / "out.tap") == want.tap) << "the TAP differs";
  ExpectInvariants(dir.path(), dir / "in.voc", voc);
}

// ---- A file that changes while it is read ----------------------------------

namespace {

// WalkVOC, then `change` to the file, then WriteTAP, in a child process,
// since the run ends through Error: its exit status and what it printed.
struct Ended {
  int status = -1;
  std::string out;
};

// A change made by the stream's hold once a window of the mapping is made.
struct HeldChange {
  int64_t window = -1;
  void (*change)(const fs::path&) = nullptr;
  fs::path file;
  bool made = false;
};
HeldChange held;

void ChangeAtWindow(int64_t window) {
  if (window != held.window || held.made) return;
  held.made = true;
  held.change(held.file);
}

// `window` -1: the change between the walk and the writing; otherwise
// within the writing, once that window of the mapping is made.
Ended WalkChangeAndWrite(const fs::path& dir, const ScanConfig& c, void (*change)(const fs::path&),
                         int64_t window = -1) {
  const fs::path printed = dir / "printed";
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    ResetConverterState();
    UsingConfig use(c);
    finp = (dir / "in.voc").string();
    fout = (dir / "out.tap").string();
    if (WalkVOC(finp.c_str()) != kLoadOk) _exit(125);
    if (window < 0) {
      change(dir / "in.voc");
    } else {
      held = {window, change, dir / "in.voc", false};
      streamwindowhook = ChangeAtWindow;
    }
    WriteTAP();
    fflush(stdout);
    _exit(held.window >= 0 && !held.made ? 124 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Ended e;
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  e.out = ReadFile(printed);
  fs::remove(printed);
  return e;
}

}  // namespace

TEST(StreamLoading, AFileThatChangesWhileItIsReadIsAnError) {
  // Between the walk and the reading of the samples: shorter, longer, or
  // rewritten in place at the same length. The run must end with the error,
  // status 1, and leave no output and no temporary file; never a TAP of
  // other bytes.
  struct Row {
    const char* what;
    void (*change)(const fs::path&);
  } rows[] = {
      {"cut shorter", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 5000); }},
      {"cut inside the header", [](const fs::path& p) { fs::resize_file(p, 20); }},
      {"made longer", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 3); }},
      {"rewritten in place", [](const fs::path& p) {
         // Past the granularity of a file system's coarse clock, so that the
         // change time moves.
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         const int fd = open(p.c_str(), O_WRONLY);
         const char zeros[64] = {};
         if (fd < 0 || pwrite(fd, zeros, sizeof zeros, 5000) != (ssize_t)sizeof zeros) abort();
         close(fd);
       }},
  };
  const Bytes voc = H + Sound9(44100, TapeLike(44100, 40000, 21)) + Terminator();
  for (const Row& row : rows) {
    for (ScanConfig c : {ScanConfig{WidestScanKernel(), 1, 0}, ScanConfig{WidestScanKernel(), 1, 3}, ScanConfig{WidestScanKernel(), 3, 1000}}) {
      const std::string how = std::string(row.what) + ", " + ConfigName(c);
      TempDir dir;
      WriteFile(dir / "in.voc", voc);
      const Ended e = WalkChangeAndWrite(dir.path(), c, row.change);
      EXPECT_EQ(e.status, 1) << how << "\n" << e.out;
      const std::string error = "\n-- Error: Input file " + (dir / "in.voc").string() + " changed while it was read!\n";
      EXPECT_TRUE(e.out.size() >= error.size() && e.out.compare(e.out.size() - error.size(), error.size(), error) == 0)
          << how << ": printed\n" << e.out;
      EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"in.voc"}) << how;
    }
  }
}

TEST(StreamLoading, AFileCutOrGrownUnderTheMappingIsAnError) {
  // One thread or two reading the mapping, the file changed once a window
  // is mapped: cut to its header under the first window made (the one the
  // run times to choose how it reads), cut inside the second, and made
  // longer. A page past the cut faults with SIGBUS, which
  // must end the run with the error, status 1, never with the signal; the
  // old TAP stays as it was and no temporary file is left.
  struct Row {
    const char* what;
    int64_t window;
    void (*change)(const fs::path&);
  } rows[] = {
      {"cut to the header under the first window", 0, [](const fs::path& p) { fs::resize_file(p, 20); }},
      {"cut under the second window", 1,
       [](const fs::path& p) { fs::resize_file(p, (uintmax_t)kMapWindow + 10000); }},
      {"made longer under the second window", 1,
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 4096); }},
  };
  const Bytes voc = H + Sound9(44100, TapeLike(44100, (size_t)(kMapWindow + kMapWindow / 2), 22)) + Terminator();
  const Bytes old = Tap("\x10\x07");
  for (const Row& row : rows) {
    for (ScanConfig c : {ScanConfig{WidestScanKernel(), 1, 0, kReadMapped}, ScanConfig{kScanPortable, 1, 4099, kReadMapped},
                         ScanConfig{WidestScanKernel(), 2, 0, kReadMapped}, ScanConfig{kScanPortable, 2, 4099, kReadMapped}}) {
      const std::string how = std::string(row.what) + ", " + ConfigName(c);
      TempDir dir;
      WriteFile(dir / "in.voc", voc);
      WriteFile(dir / "out.tap", old);
      const Ended e = WalkChangeAndWrite(dir.path(), c, row.change, row.window);
      EXPECT_EQ(e.status, 1) << how << "\n" << e.out;
      const std::string error = "\n-- Error: Input file " + (dir / "in.voc").string() + " changed while it was read!\n";
      EXPECT_TRUE(e.out.size() >= error.size() && e.out.compare(e.out.size() - error.size(), error.size(), error) == 0)
          << how << ": printed\n" << e.out;
      EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.voc", "out.tap"})) << how;
      EXPECT_TRUE(ReadFile(dir / "out.tap") == old) << how << ": the old TAP is not kept";
    }
  }
}
