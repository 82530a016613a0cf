// The fast paths against the reference. Every kernel that this processor
// runs, on one thread and on several, with regions from the automatic size
// down to 64 samples and sizes that fall anywhere within a word, must give
// the reference's TAP byte for byte, print its lines and leave its state:
// cur, last, bufpos, wlen and len after a conversion; the result, raw,
// rawlen, rate and silence after loading.
#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"

using namespace kit;
namespace fs = std::filesystem;

namespace {

// ---- Configurations ------------------------------------------------------

struct Config {
  ScanKernel kernel;
  int32_t threads;  // 0: as the run decides
  int32_t region;   // 0: as the run decides
};

std::string Name(const Config& c) {
  return std::string(ScanKernelName(c.kernel)) + ", " + std::to_string(c.threads) + " threads, regions of " +
         std::to_string(c.region);
}

// Sets a configuration, and puts back the run's own when it goes.
class Using {
 public:
  explicit Using(const Config& c) : kernel_(scankernel) {
    EXPECT_TRUE(SelectScanKernel(c.kernel)) << Name(c);
    scanthreads = c.threads;
    scanregion = c.region;
  }
  ~Using() {
    SelectScanKernel(kernel_);
    scanthreads = 0;
    scanregion = 0;
  }
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;

 private:
  ScanKernel kernel_;
};

const Config kReference{kScanReference, 1, 0};

// Every fast kernel the processor runs, in each shape of regions: one
// thread and one region; one thread over many regions, which stitches
// without any concurrency; several threads over regions of a word, of
// sizes that cut words anywhere, and of the automatic size.
std::vector<Config> FastConfigs() {
  std::vector<Config> configs;
  for (ScanKernel k : {kScanPortable, kScanSse2, kScanAvx2}) {
    if (!CanRunScanKernel(k)) continue;
    for (Config c : {Config{k, 1, 0}, Config{k, 1, 64}, Config{k, 3, 64}, Config{k, 4, 100},
                     Config{k, 2, 1000}, Config{k, 5, 777}, Config{k, 8, 0}})
      configs.push_back(c);
  }
  return configs;
}

// ---- Converting ----------------------------------------------------------

struct Converted {
  Bytes tap;
  std::string out;
  int32_t cur, last, bufpos, wlen, len;
};

Converted Convert(const Bytes& samples, int32_t r, const Config& c) {
  ResetConverterState();  // first: the reset puts the fast paths' controls back too
  Using use(c);
  TempDir dir;
  std::vector<char> mem(samples.begin(), samples.end());
  raw = mem.data();
  rawlen = (int32_t)samples.size();
  rate = r;
  fout = (dir / "out.tap").string();
  EXPECT_TRUE(scankernel == c.kernel && scanthreads == c.threads && scanregion == c.region)
      << "the configuration is not in force: " << Name(c);
  testing::internal::CaptureStdout();
  WriteTAP();
  Converted got{ReadFile(fout), testing::internal::GetCapturedStdout(), cur, last, bufpos, wlen, len};
  EXPECT_FALSE(fs::exists(dir / "out.TMP"));
  raw = nullptr;
  ResetConverterState();
  return got;
}

void ExpectSame(const Converted& want, const Converted& got, const std::string& what) {
  ASSERT_EQ(got.tap.size(), want.tap.size()) << what;
  if (got.tap != want.tap) {
    size_t i = 0;
    while (got.tap[i] == want.tap[i]) ++i;
    FAIL() << what << ": first difference at byte " << i << " of " << want.tap.size();
  }
  EXPECT_EQ(got.out, want.out) << what;
  EXPECT_EQ(got.cur, want.cur) << what;
  EXPECT_EQ(got.last, want.last) << what;
  EXPECT_EQ(got.bufpos, want.bufpos) << what;
  EXPECT_EQ(got.wlen, want.wlen) << what;
  EXPECT_EQ(got.len, want.len) << what;
}

// The reference's conversion of `samples`, then every fast path's.
void ExpectEveryPathAgrees(const std::string& what, const Bytes& samples, int32_t r) {
  const Converted want = Convert(samples, r, kReference);
  EXPECT_EQ(want.cur, (int32_t)samples.size()) << what;
  for (const Config& c : FastConfigs())
    ExpectSame(want, Convert(samples, r, c), what + " at " + std::to_string(r) + " Hz, " + Name(c));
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

TEST(FastConversion, TapeLikeRecordingsAtEveryRate) {
  for (int32_t r : kRates) ExpectEveryPathAgrees("tape-like", TapeLike(r, 60000, (uint32_t)r), r);
}

TEST(FastConversion, SingleSamplesAndNoise) {
  // Every sample a half-wave (more starts in a word than one pass over its
  // marks takes), and random bytes, whose half-waves are mostly one or two
  // samples long.
  Bytes alternate, noise;
  for (int i = 0; i < 20000; ++i) alternate += (char)(i % 2 ? 127 : 128);
  std::mt19937 gen(5);
  for (int i = 0; i < 30000; ++i) noise += (char)(gen() & 0xFF);
  for (int32_t r : {8000, 44100, 96000}) {
    ExpectEveryPathAgrees("single samples", alternate, r);
    ExpectEveryPathAgrees("single samples, odd count", alternate.substr(1), r);
    ExpectEveryPathAgrees("noise", noise, r);
  }
}

TEST(FastConversion, HalfWavesAroundAndBeyond256Units) {
  // At each rate, half-waves from well below the first length worth 256
  // units to well beyond it, in every order, so that waves of 255, 256 and
  // more units and half-waves past the table's end all occur.
  for (int32_t r : kRates) {
    const int at256 = (int)((int64_t)256 * r / 123156) + 1;
    std::vector<int> lengths;
    std::mt19937 gen((uint32_t)r + 1);
    for (int i = 0; i < 600; ++i) lengths.push_back(1 + (int)(gen() % (2 * at256 + 40)));
    for (int d = -3; d <= 3; ++d) lengths.push_back(std::max(1, at256 + d));
    ExpectEveryPathAgrees("around 256 units", Runs(lengths), r);
  }
}

TEST(FastConversion, VeryLongHalfWaves) {
  // Half-waves far longer than a region, a block or a stretch: regions in
  // which nothing starts, and waves whose halves end several regions on.
  for (int32_t r : {8000, 44100}) {
    ExpectEveryPathAgrees("one half-wave", Bytes(70000, '\xE0'), r);
    ExpectEveryPathAgrees("long, short, long", Runs({40000, 3, 50000, 1, 1, 20000}, false), r);
    ExpectEveryPathAgrees("long at both ends", Runs({33000, 5, 7, 9, 11, 13, 17000}), r);
  }
  // At 1 Hz a half-wave is worth more units than an int holds.
  ExpectEveryPathAgrees("beyond the int range", Runs({17438, 17438, 1, 17437}), 1);
}

TEST(FastConversion, EdgesOfWordsRegionsAndBuffers) {
  // Starts on either side of every 64-sample word edge, a recording whose
  // last wave has one half, and data lengths around the 16384-byte staging.
  std::vector<int> edges;
  for (int n : {1, 62, 63, 64, 65, 66, 127, 128, 129, 1, 1, 64, 64, 1}) edges.push_back(n);
  for (int32_t r : {22222, 47619}) {
    ExpectEveryPathAgrees("word edges", Runs(edges), r);
    ExpectEveryPathAgrees("word edges, from low", Runs(edges, false), r);
  }
  for (const std::string& s : {std::string(), std::string("\x10"), std::string("\xF0"),
                               std::string("\x10\xF0"), std::string("\xF0\xF0\x10")})
    ExpectEveryPathAgrees("a few samples", s, 44100);
  for (int waves : {16383, 16384, 16385}) {
    Bytes s;
    for (int i = 0; i < waves; ++i) s += Samples({0, 0, 255});
    ExpectEveryPathAgrees(std::to_string(waves) + " waves", s, 44100);
  }
}

TEST(FastConversion, RatesTheTableCannotCover) {
  // Above about 31 MHz a half-wave of 256 units is longer than the table,
  // and PulseLen answers for lengths beyond it; a rate the reader refuses
  // makes every byte the overflow byte, as in the reference.
  Bytes s = Runs({70000, 1, 65535, 65536, 65537, 2, 3});
  for (int32_t r : {268435455, 40000000}) ExpectEveryPathAgrees("a very high rate", s, r);
  ExpectEveryPathAgrees("rate 0", TapeLike(44100, 3000, 3), 0);
}

// ---- Loading -------------------------------------------------------------

namespace {

struct Loaded {
  int result;
  std::string out;
  Bytes samples;
  int32_t rate, silence;
  Converted converted;
};

// Loads the file with a configuration and, when it loads, converts it.
Loaded LoadAndConvert(const fs::path& voc, const Config& c) {
  ResetConverterState();
  Using use(c);
  EXPECT_TRUE(scankernel == c.kernel && scanthreads == c.threads && scanregion == c.region)
      << "the configuration is not in force: " << Name(c);
  testing::internal::CaptureStdout();
  Loaded l{LoadVOC(voc.c_str()), "", "", 0, 0, {}};
  l.out = testing::internal::GetCapturedStdout();
  l.rate = rate;
  l.silence = silence;
  if (l.result == kLoadOk) {
    l.samples.assign(raw, (size_t)rawlen);
    TempDir dir;
    fout = (dir / "out.tap").string();
    testing::internal::CaptureStdout();
    WriteTAP();
    l.converted = {ReadFile(fout), testing::internal::GetCapturedStdout(), cur, last, bufpos, wlen, len};
  }
  ResetConverterState();
  return l;
}

void ExpectEveryLoaderAgrees(const std::string& what, const Bytes& file) {
  TempDir dir;
  WriteFile(dir / "in.voc", file);
  const Loaded want = LoadAndConvert(dir / "in.voc", kReference);
  for (const Config& c : FastConfigs()) {
    const std::string how = what + ", " + Name(c);
    const int32_t restarts = scanrestarts;
    const Loaded got = LoadAndConvert(dir / "in.voc", c);
    EXPECT_EQ(scanrestarts, restarts) << how << ": the loader's counts were wrong";
    EXPECT_EQ(got.result, want.result) << how;
    EXPECT_EQ(got.out, want.out) << how;
    EXPECT_EQ(got.rate, want.rate) << how;
    EXPECT_EQ(got.silence, want.silence) << how;
    EXPECT_TRUE(got.samples == want.samples) << how << ": the samples differ";
    if (want.result == kLoadOk) ExpectSame(want.converted, got.converted, how);
  }
  EXPECT_EQ(ReadFile(dir / "in.voc"), file) << what;
}

const Bytes H = VocHeader();

}  // namespace

TEST(FastLoading, BlocksOfEveryKindBetweenSoundBlocks) {
  // Type 1, then type-2 continuations of uneven sizes, with silence, text,
  // markers, an extended block, unknown types and empty blocks between
  // them: the samples join with no gap however the pieces are cut.
  const Bytes a = TapeLike(22222, 5000, 1), b = TapeLike(22222, 777, 2), c = TapeLike(22222, 64, 3);
  const Bytes d = TapeLike(22222, 12345, 4);
  ExpectEveryLoaderAgrees(
      "continuations and other blocks",
      H + Sound1(211, a) + Sound2(b) + Silence(1000) + Sound2(c) + Block(5, "a comment") + Block(4, "") +
          Sound2(d) + Block(200, "?") + Block(8, Bytes("\x00\xD3\x00\x00", 4)) + Sound2(a) + Sound9(44100, b) +
          Terminator() + Sound2(c));
  ExpectEveryLoaderAgrees("blocks of one sample", H + Sound9(44100, "\x10") + Sound2("\xF0") +
                                                      Sound2("\x10") + Sound2("\xF0\x10") + Terminator());
  ExpectEveryLoaderAgrees("a block without samples ends the loading",
                          H + Sound9(47619, d) + Sound2("") + Sound2(a));
}

TEST(FastLoading, BlocksTheThreadsRead) {
  // Blocks of 64 KiB and more are left for the threads even at the
  // automatic region size; several of them, cut at odd places, one that
  // takes several reads of a piece.
  Bytes big = TapeLike(45454, 700000, 6);
  const Bytes mid = TapeLike(45454, 70000, 7);
  // Half-waves that start right where a read of 256 KiB ends.
  for (size_t at : {size_t{256} << 10, size_t{512} << 10}) {
    big[at - 1] = '\x10';
    big[at] = '\xF0';
  }
  ExpectEveryLoaderAgrees("large blocks", H + Sound1(234, big) + Sound2(mid) + Silence(3) +
                                              Sound2(big.substr(0, 65536)) + Sound2(mid.substr(1)));
}

TEST(FastLoading, FilesCutShort) {
  // Cut inside a left block's samples, inside a header, and inside a field:
  // the samples that are there are loaded, with the same warnings.
  const Bytes big = TapeLike(43478, 100000, 8);
  const Bytes whole = H + Sound1(233, big) + Sound2(big) + Silence(10) + Sound2(big.substr(0, 9000));
  for (size_t cut : {whole.size() - 1, whole.size() - 4500, (size_t)26 + 6 + 100000 + 2,
                     (size_t)26 + 6 + 100000 + 4 + 50001, (size_t)26 + 6 + 70000, (size_t)31})
    ExpectEveryLoaderAgrees("cut at " + std::to_string(cut), whole.substr(0, cut));
}

TEST(FastLoading, RefusedFilesAreRefusedAlike) {
  const Bytes s = TapeLike(44100, 70000, 9);
  ExpectEveryLoaderAgrees("a continuation first", H + Sound2(s) + Sound9(44100, s));
  ExpectEveryLoaderAgrees("rate 0", H + Sound9(0, s));
  ExpectEveryLoaderAgrees("no signature", "Creative Voice Fil" + Bytes(8, 'x') + Sound9(44100, s));
}

TEST(FastLoading, SamplesChangedAfterLoadingAreCountedAgain) {
  // The loader's counts describe the samples it read. A caller that changes
  // them before the conversion, or puts other samples of the same length at
  // the same place, must get the TAP of the samples that are there.
  // A recording with a half-wave of 100000 samples in its middle, in which
  // whole regions have no start.
  TempDir dir;
  const Bytes s = TapeLike(44100, 150000, 12) + Bytes(100000, '\x05') + TapeLike(44100, 50000, 13);
  WriteFile(dir / "in.voc", H + Sound9(44100, s.substr(0, 150000)) + Sound2(s.substr(150000)));
  struct Change {
    const char* what;
    void (*apply)(char* samples, int32_t n);
    bool recounted;  // the counts no longer match
  } changes[] = {
      {"one sample flipped", [](char* m, int32_t) { m[70001] = (char)(m[70001] ^ 0x80); }, true},
      {"a stretch inverted", [](char* m, int32_t) {
         for (int32_t i = 1000; i < 9000; ++i) m[i] = (char)(m[i] ^ 0x80);
       }, true},
      {"a stretch silenced", [](char* m, int32_t) {
         for (int32_t i = 20000; i < 120000; ++i) m[i] = (char)0x90;
       }, true},
      {"starts where there were none", [](char* m, int32_t) {
         for (int32_t i = 200000; i < 200100; ++i) m[i] = (char)(i % 2 ? 0x05 : 0xF0);
       }, true},
      {"values changed, classes kept", [](char* m, int32_t n) {
         for (int32_t i = 0; i < n; ++i) m[i] = (char)(m[i] & 0x80 ? 0xFF : 0x00);
       }, false},
  };
  for (const Change& c : changes) {
    for (const Config& config : FastConfigs()) {
      if (config.threads < 2) continue;
      const std::string how = std::string(c.what) + ", " + Name(config);
      Converted got, want;
      Bytes changed;
      int32_t restarted;
      {
        ResetConverterState();
        Using use(config);
        testing::internal::CaptureStdout();
        ASSERT_EQ(LoadVOC((dir / "in.voc").c_str()), kLoadOk);
        testing::internal::GetCapturedStdout();
        c.apply(raw, rawlen);
        changed.assign(raw, (size_t)rawlen);
        TempDir out;
        fout = (out / "out.tap").string();
        testing::internal::CaptureStdout();
        WriteTAP();
        got = {ReadFile(fout), testing::internal::GetCapturedStdout(), cur, last, bufpos, wlen, len};
        restarted = scanrestarts;
        ResetConverterState();
      }
      want = Convert(changed, 44100, kReference);
      ExpectSame(want, got, how);
      EXPECT_EQ(restarted, c.recounted ? 1 : 0) << how;
    }
  }
}

// ---- The thread count and the real run -----------------------------------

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

int AllowedProcessors() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

}  // namespace

TEST(FastPathsEndToEnd, ThreadsFollowTheAffinityAndTheFileSize) {
  ASSERT_EQ(scanthreads, 0);
  const int cpus = AllowedProcessors();
  EXPECT_EQ(ScanThreads(0), 1);
  EXPECT_EQ(ScanThreads(kBytesPerThread - 1), 1) << "a small file stays on one thread";
  EXPECT_EQ(ScanThreads(3 * kBytesPerThread), std::min(cpus, 3));
  EXPECT_EQ(ScanThreads(int64_t{1} << 40), std::min(cpus, 64));
  {
    Affinity one(1);
    EXPECT_EQ(ScanThreads(int64_t{1} << 30), 1) << "one processor, one thread";
  }
  if (cpus >= 2) {
    Affinity two(2);
    EXPECT_EQ(ScanThreads(int64_t{1} << 30), 2);
  }
}

TEST(FastPathsEndToEnd, TheExecutableOnSeveralThreadsWritesTheReferenceTap) {
  // Large enough for three threads where there are three processors, and
  // for its blocks to be read by the threads: run on all processors and on
  // one, the executable must write what the reference writes in-process.
  TempDir dir;
  const Bytes s = TapeLike(44100, (size_t)(3 * kBytesPerThread), 11);
  const size_t cut = s.size() / 3;
  const Bytes voc = H + Sound1(233, s.substr(0, cut)) + Silence(100) + Sound2(s.substr(cut)) + Terminator();
  WriteFile(dir / "in.voc", voc);
  const Loaded want = LoadAndConvert(dir / "in.voc", kReference);
  ASSERT_EQ(want.result, kLoadOk);
  for (int cpus : {0, 1}) {
    SCOPED_TRACE(cpus == 0 ? "all processors" : "one processor");
    std::optional<Affinity> narrow;
    if (cpus > 0) narrow.emplace(cpus);
    fs::remove(dir / "out.tap");
    RunResult r = RunVordaxil(dir.path(), {"in.voc", "out.tap"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string(kBanner) + want.out + want.converted.out);
    EXPECT_TRUE(ReadFile(dir / "out.tap") == want.converted.tap) << "the TAP differs";
    ExpectInvariants(dir.path(), dir / "in.voc", voc);
  }
}
