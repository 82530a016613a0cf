// The scan and conversion alone, in samples per second: the writer's loop
// over GetPulse and PulseLen against the fast conversion with each kernel
// that the processor runs, on one thread and on more. The recording is in
// memory and the data bytes are dropped, so neither the file nor the
// writes are timed. Quote the ratios of one run: the machines are shared.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "recordings.h"
#include "vordaxil.h"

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

int Drop(void*, int64_t, const unsigned char*, int32_t) { return 0; }

// The writer's loop, its bytes staged in buf as there, the writes left out.
void BM_Reference(benchmark::State& state, rec::Kind kind) {
  const Recording& r = TheRecording(kind);
  for (auto _ : state) {
    Use(r);
    bufpos = 0;
    while (cur < rawlen) {
      int first = PulseLen(GetPulse());
      int second = PulseLen(GetPulse());
      len = (first > 255 || second > 255) ? 256 : first + second;
      if (len > 255) len = 0;
      buf[bufpos] = (unsigned char)len;
      if (++bufpos == kBufSize) bufpos = 0;
    }
    benchmark::DoNotOptimize(buf);
  }
  Done();
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)r.samples.size());
}

void BM_Fast(benchmark::State& state, rec::Kind kind, ScanKernel k, int threads) {
  const Recording& r = TheRecording(kind);
  SelectScanKernel(k);
  scanthreads = threads;
  for (auto _ : state) {
    Use(r);
    int32_t bytes = 0, lastbyte = 0;
    if (ConvertFast(Drop, nullptr, &bytes, &lastbyte) != 0) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(bytes);
  }
  Done();
  scanthreads = 0;
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)r.samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int all = (int)std::thread::hardware_concurrency();
  std::vector<int> threads = {1};
  if (all >= 2) threads.push_back(2);
  if (all > 2) threads.push_back(all);
  for (rec::Kind kind : {rec::Kind::kKernal, rec::Kind::kMix}) {
    const std::string name = rec::KindName(kind);
    benchmark::RegisterBenchmark(("reference/" + name).c_str(), BM_Reference, kind)
        ->Unit(benchmark::kMillisecond);
    for (ScanKernel k : {kScanPortable, kScanSse2, kScanAvx2}) {
      if (!CanRunScanKernel(k)) continue;
      for (int t : threads)
        benchmark::RegisterBenchmark(
            (std::string(ScanKernelName(k)) + "/" + name + "/threads:" + std::to_string(t)).c_str(),
            BM_Fast, kind, k, t)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
