// The scan kernels' contract on their own: a recording cut into stretches
// anywhere gives the same starts and the same waves as when it is taken
// whole, with every kernel that the processor runs, and the run starts
// with the widest of them. The class carried from
// one stretch to the next is what makes that so. And a chunk converted for
// both pairings gives, for each, the waves that lie wholly inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "expect.h"
#include "kit.h"
#include "vordaxil.h"
#include "wavescan.h"

namespace {

// The starts of half-waves in s, sample by sample.
std::vector<int32_t> StartsOf(const std::vector<unsigned char>& s) {
  std::vector<int32_t> starts;
  for (size_t i = 0; i < s.size(); ++i)
    if (i == 0 || (s[i] >> 7) != (s[i - 1] >> 7)) starts.push_back((int32_t)i);
  return starts;
}

std::vector<unsigned char> Recording(uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> s;
  while (s.size() < 20000) {
    const int n = gen() % 4 == 0 ? 1 + (int)(gen() % 3) : 1 + (int)(gen() % 150);
    s.insert(s.end(), (size_t)n, (unsigned char)((s.size() / 7 + gen()) % 2 ? 0xC0 : 0x30));
  }
  return s;
}

// Cuts [0, n) at random places, some of them a word apart or less.
std::vector<int32_t> Cuts(int32_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int32_t> cuts{0};
  while (cuts.back() < n) cuts.push_back(std::min(n, cuts.back() + 1 + (int32_t)(gen() % (gen() % 2 ? 70 : 3000))));
  return cuts;
}

}  // namespace

TEST(ScanKernels, StretchesCutAnywhereGiveTheWholeRecordingsStartsAndWaves) {
  const ScanKernel kept = scankernel;
  rate = 22222;
  const UnitTable t = BuildUnitTable();
  for (ScanKernel k : kFastScanKernels) {
    if (!SelectScanKernel(k)) continue;
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << ScanKernelName(k) << ", recording " << seed);
      const std::vector<unsigned char> s = Recording(seed);
      const int32_t total = (int32_t)s.size();
      const std::vector<int32_t> starts = StartsOf(s);

      // The waves of the recording, taken whole, and the whole list of starts.
      Pairing whole;
      whole.high = ~s[0] >> 7 & 1;
      std::vector<unsigned char> want((size_t)total);
      std::vector<int32_t> scratch(kScanScratch);
      int32_t bytes = Convert(s.data(), 0, total, &whole, want.data(), &t, scratch.data());
      bytes += FinishConvert(&whole, total, total, want.data() + bytes, &t);
      want.resize((size_t)bytes);
      ASSERT_EQ(whole.starts, (int64_t)starts.size());
      ASSERT_EQ(whole.laststart, starts.back());
      ASSERT_EQ(bytes, (int32_t)(starts.size() + 1) / 2);

      const std::vector<int32_t> cuts = Cuts(total, seed);
      Pairing p;
      p.high = ~s[0] >> 7 & 1;
      std::vector<unsigned char> got((size_t)total + 2);
      int32_t done = 0;
      for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const int32_t from = cuts[c], to = cuts[c + 1];
        EXPECT_EQ(p.high, (uint32_t)(from == 0 ? ~s[0] >> 7 & 1 : s[from - 1] >> 7)) << from;
        done += Convert(s.data(), from, to, &p, got.data() + done, &t, scratch.data());
        // The starts so far, and the last of them, as the list has them.
        const auto seen = std::lower_bound(starts.begin(), starts.end(), to) - starts.begin();
        ASSERT_EQ(p.starts, (int64_t)seen) << to;
        if (seen > 0) {
          ASSERT_EQ(p.laststart, starts[(size_t)seen - 1]) << to;
        }
      }
      done += FinishConvert(&p, total, total, got.data() + done, &t);
      got.resize((size_t)done);
      EXPECT_EQ(p.starts, whole.starts);
      EXPECT_TRUE(got == want) << "the waves differ";
    }
  }
  SelectScanKernel(kept);
  rate = 0;
}

namespace {

unsigned char WaveByte(const UnitTable& t, int32_t a, int32_t b, int32_t c) {
  const uint32_t sum = Units(t, b - a) + Units(t, c - b);
  return sum > 255 ? 0 : (unsigned char)sum;
}

}  // namespace

TEST(ScanKernels, AChunkGivesTheWavesOfBothPairingsInsideIt) {
  // For chunks cut anywhere in a recording, long and short (several blocks
  // of starts, a word, a sample), ConvertChunk must give the starts that lie
  // in the chunk, the first two and the last two, and for each pairing the
  // waves whose three starts all lie in it, worked out here from the list of
  // starts one by one; and each pairing formed alone the same.
  const ScanKernel kept = scankernel;
  rate = 47619;
  const UnitTable t = BuildUnitTable();
  // The scratch the kernel may use, and a guard behind it that must stay as it is.
  constexpr int32_t kGuard = 4 * kScanBlock;
  std::vector<int32_t> scratch(kScanScratch + kGuard);
  for (ScanKernel k : kFastScanKernels) {
    if (!SelectScanKernel(k)) continue;
    for (uint32_t seed : {4u, 5u}) {
      SCOPED_TRACE(testing::Message() << ScanKernelName(k) << ", recording " << seed);
      std::vector<unsigned char> s = Recording(seed);
      // A start at every sample, for more than three blocks: the whole
      // recording, one chunk, must carry no more than two starts from one
      // block to the next.
      for (int i = 0; i < 3 * kScanBlock + 300; ++i) s.push_back(i % 2 ? 0x7F : 0x80);
      const int32_t total = (int32_t)s.size();
      const std::vector<int32_t> starts = StartsOf(s);
      std::vector<int32_t> cuts = Cuts(total, seed);
      cuts.insert(cuts.begin() + 1, {3, 4, 5, 9000, 18003});
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      std::vector<std::pair<int32_t, int32_t>> chunks;
      for (size_t c = 0; c + 1 < cuts.size(); ++c) chunks.push_back({cuts[c], cuts[c + 1]});
      chunks.push_back({0, total});
      for (const auto& [from, to] : chunks) {
        // Both pairings, then each alone (the other's output null).
        for (int only : {-1, 0, 1}) {
        std::vector<unsigned char> out0((size_t)(to - from) / 2 + 1), out1(out0.size());
        unsigned char* const out[2] = {only == 1 ? nullptr : out0.data(), only == 0 ? nullptr : out1.data()};
        ChunkWaves w;
        const uint32_t high = from == 0 ? ~s[0] >> 7 & 1 : s[from - 1] >> 7;
        std::fill(scratch.begin() + kScanScratch, scratch.end(), 0x5A5A5A5A);
        ConvertChunk(s.data() + from, to - from, high, out, &t, scratch.data(), &w);
        ASSERT_TRUE(std::all_of(scratch.begin() + kScanScratch, scratch.end(), [](int32_t v) { return v == 0x5A5A5A5A; }))
            << from << "-" << to << ", alone " << only << ": written past the scratch";

        // The starts in the chunk, as positions from its first sample.
        std::vector<int32_t> in;
        for (int32_t p : starts)
          if (p >= from && p < to) in.push_back(p - from);
        const int32_t m = (int32_t)in.size();
        ASSERT_EQ(w.starts, m) << from;
        EXPECT_EQ(w.first[0], m > 0 ? in[0] : -1) << from;
        EXPECT_EQ(w.first[1], m > 1 ? in[1] : -1) << from;
        if (m >= 2) {
          EXPECT_EQ(w.last[0], in[m - 2]) << from;
        }
        if (m >= 1) {
          EXPECT_EQ(w.last[1], in[m - 1]) << from;
        }
        for (int e = 0; e < 2; ++e) {
          if (out[e] == nullptr) {
            EXPECT_EQ(w.bytes[e], 0) << from << ", pairing " << e << " not formed";
            continue;
          }
          std::vector<unsigned char> want;
          for (int32_t h = e; h + 2 < m; h += 2) want.push_back(WaveByte(t, in[h], in[h + 1], in[h + 2]));
          ASSERT_EQ(w.bytes[e], (int32_t)want.size()) << from << ", pairing " << e << ", alone " << only;
          EXPECT_TRUE(std::equal(want.begin(), want.end(), out[e])) << from << ", pairing " << e << ", alone " << only;
        }
        }
      }
    }
  }
  SelectScanKernel(kept);
  rate = 0;
}

namespace {

// Whether the processor's flags, as the system lists them, include all of
// these words.
bool CpuHas(std::initializer_list<const char*> flags) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> have{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    for (const char* f : flags)
      if (have.count(f) == 0) return false;
    return true;
  }
  return false;
}

}  // namespace

TEST(ScanKernels, TheRunTakesTheWidestKernelTheProcessorHas) {
  // Judged from the system's list of the processor's flags, not from the
  // converter's own check: a narrower kernel gives the same bytes, only
  // slower, and nothing else would notice.
  if (!std::ifstream("/proc/cpuinfo")) GTEST_SKIP() << "no /proc/cpuinfo";
  struct Row {
    ScanKernel kernel;
    std::initializer_list<const char*> flags;
  } rows[] = {
      {kScanSse2, {"sse2"}},
      {kScanAvx2, {"avx2", "bmi1", "popcnt"}},
      {kScanAvx512, {"avx2", "bmi1", "popcnt", "avx512f", "avx512bw", "avx512_vbmi2"}},
  };
  ScanKernel widest = kScanPortable;
  for (const Row& row : rows) {
    if (!CanRunScanKernel(row.kernel)) continue;  // not built for this machine
    EXPECT_TRUE(CpuHas(row.flags)) << ScanKernelName(row.kernel) << " taken without the processor's flags";
    widest = row.kernel;
  }
#if defined(__x86_64__)
  EXPECT_NE(widest, kScanPortable) << "every x86-64 processor has SSE2";
#endif
  for (const Row& row : rows)
    if (CpuHas(row.flags)) {
      EXPECT_TRUE(CanRunScanKernel(row.kernel)) << ScanKernelName(row.kernel) << " left out";
    }
  EXPECT_EQ(WidestScanKernel(), widest) << ScanKernelName(WidestScanKernel());
  kit::ResetConverterState();
  EXPECT_EQ(scankernel, widest) << ScanKernelName(scankernel);
}
