// The scan kernels' contract on their own: a recording cut into stretches
// anywhere, not only where the regions cut it, gives the same starts and
// the same waves as when it is taken whole, with every kernel that the
// processor runs. The class carried from one stretch to the next is what
// makes that so.
#include <gtest/gtest.h>

#include <random>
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
  for (ScanKernel k : {kScanPortable, kScanSse2, kScanAvx2}) {
    if (!SelectScanKernel(k)) continue;
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << ScanKernelName(k) << ", recording " << seed);
      const std::vector<unsigned char> s = Recording(seed);
      const int32_t n = (int32_t)s.size();
      const std::vector<int32_t> starts = StartsOf(s);

      // The waves of the recording, taken whole, and the whole list of starts.
      Pairing whole;
      whole.high = ~s[0] >> 7 & 1;
      std::vector<unsigned char> want((size_t)n);
      int32_t bytes = Convert(s.data(), 0, n, &whole, want.data(), &t);
      bytes += FinishConvert(&whole, n, n, want.data() + bytes, &t);
      want.resize((size_t)bytes);
      ASSERT_EQ(whole.starts, (int64_t)starts.size());
      ASSERT_EQ(whole.laststart, starts.back());
      ASSERT_EQ(bytes, (int32_t)(starts.size() + 1) / 2);

      const std::vector<int32_t> cuts = Cuts(n, seed);
      Pairing p;
      p.high = ~s[0] >> 7 & 1;
      std::vector<unsigned char> got((size_t)n + 2);
      int32_t done = 0;
      int64_t counted = 0;
      for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const int32_t from = cuts[c], to = cuts[c + 1];
        const Starts st = CountStarts(s.data(), from, to, from == 0 ? -1 : s[from - 1] >> 7);
        // The starts the kernel counts in the stretch, and its first two.
        auto in = [&](size_t i) { return i < starts.size() && starts[i] < to; };
        size_t first = (size_t)counted;
        EXPECT_EQ(st.first, in(first) && starts[first] >= from ? starts[first] : -1) << from;
        EXPECT_EQ(st.second, in(first + 1) ? starts[first + 1] : -1) << from;
        counted += st.count;
        EXPECT_EQ(p.high, (uint32_t)(from == 0 ? ~s[0] >> 7 & 1 : s[from - 1] >> 7)) << from;
        done += Convert(s.data(), from, to, &p, got.data() + done, &t);
      }
      done += FinishConvert(&p, n, n, got.data() + done, &t);
      got.resize((size_t)done);
      EXPECT_EQ(counted, (int64_t)starts.size());
      EXPECT_EQ(p.starts, whole.starts);
      EXPECT_TRUE(got == want) << "the waves differ";
    }
  }
  SelectScanKernel(kept);
  rate = 0;
}
