// The scan and conversion alone, in samples per second: the writer's loop
// over GetPulse and PulseLen, each kernel that the processor runs in the
// stream's chunks (for one pairing, as one thread converts; for both, as
// each of several threads does), and the floor: the same samples only
// read. The recording is in memory and the data bytes are dropped, so
// neither the file nor the writes are timed. Quote the ratios of one run:
// the machines are shared.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <algorithm>
#include <vector>

#include "kit.h"
#include "recordings.h"
#include "vordaxil.h"
#include "wavescan.h"

namespace rec = recordings;

namespace {

constexpr size_t kSamples = size_t{32} << 20;  // about 12 minutes at 44100 Hz, more than the L3 cache

struct Recording {
  std::vector<uint8_t> samples;
  int32_t rate;
};

const Recording& TheRecording(rec::Kind kind) {
  static Recording kernal{rec::Samples(rec::Kind::kKernal, 44100, kSamples), 43478};
  static Recording mix{rec::Samples(rec::Kind::kMix, 48000, kSamples, 2), 47619};
  return kind == rec::Kind::kKernal ? kernal : mix;
}

void Use(const Recording& r) {
  raw = reinterpret_cast<char*>(const_cast<uint8_t*>(r.samples.data()));
  rawlen = (int32_t)r.samples.size();
  rate = r.rate;
  cur = last = 0;
}

void Done() {
  raw = nullptr;  // the samples are the recording's, not a block to free
  kit::ResetConverterState();
}

// Takes the reference's full buffers and writes nothing.
int Drop(const unsigned char*, int32_t) { return 0; }

// The writer's own loop, its bytes staged in buf as there, the writes left out.
void BM_Reference(benchmark::State& state, rec::Kind kind) {
  const Recording& r = TheRecording(kind);
  for (auto _ : state) {
    Use(r);
    ConvertReference(Drop);
    benchmark::DoNotOptimize(buf);
  }
  Done();
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)r.samples.size());
}

// The floor: the same samples only read, chunk by chunk, as a sum of words
// that the compiler vectorises.
void BM_Read(benchmark::State& state, rec::Kind kind) {
  const Recording& r = TheRecording(kind);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t a = 0; a < r.samples.size(); a += kStreamChunk) {
      const size_t n = std::min(r.samples.size() - a, (size_t)kStreamChunk) / 8;
      const uint64_t* w = reinterpret_cast<const uint64_t*>(r.samples.data() + a);
      for (size_t i = 0; i < n; ++i) sum += w[i];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)r.samples.size());
}

// One kernel over the samples in chunks of the stream's size, the pairing
// carried from chunk to chunk (`both` false: one thread's conversion) or
// each chunk converted for both pairings (`both` true: each of several
// threads' work).
void BM_Kernel(benchmark::State& state, rec::Kind kind, ScanKernel k, bool both) {
  const Recording& r = TheRecording(kind);
  SelectScanKernel(k);
  Use(r);
  const UnitTable t = BuildUnitTable();
  std::vector<int32_t> scratch(kScanScratch);
  std::vector<unsigned char> out0(kStreamChunk / 2 + 2), out1(kStreamChunk / 2 + 2);
  unsigned char* const out[2] = {out0.data(), out1.data()};
  const unsigned char* s = r.samples.data();
  const int32_t total = (int32_t)r.samples.size();
  for (auto _ : state) {
    int64_t bytes = 0;
    Pairing p;
    p.high = ~(unsigned)s[0] >> 7 & 1;
    for (int32_t a = 0; a < total; a += kStreamChunk) {
      const int32_t n = std::min(kStreamChunk, total - a);
      if (both) {
        ChunkWaves w;
        ConvertChunk(s + a, n, a == 0 ? p.high : s[a - 1] >> 7, out, &t, scratch.data(), &w);
        bytes += w.bytes[0] + w.bytes[1];
      } else {
        bytes += Convert(s, a, a + n, &p, out0.data(), &t, scratch.data());
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  Done();
  SelectScanKernel(WidestScanKernel());
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)r.samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (rec::Kind kind : {rec::Kind::kKernal, rec::Kind::kMix}) {
    const std::string name = rec::KindName(kind);
    benchmark::RegisterBenchmark(("reference/" + name).c_str(), BM_Reference, kind)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("read only/" + name).c_str(), BM_Read, kind)->Unit(benchmark::kMillisecond);
    for (ScanKernel k : kFastScanKernels) {
      if (!CanRunScanKernel(k)) continue;
      for (bool both : {false, true})
        benchmark::RegisterBenchmark(
            (std::string(ScanKernelName(k)) + (both ? "/both pairings/" : "/one pairing/") + name).c_str(),
            BM_Kernel, kind, k, both)
            ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
