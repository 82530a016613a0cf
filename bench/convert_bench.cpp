// Throughput of loading and converting a recording, against a baseline that
// only copies the same bytes from file to file in 16384-byte chunks. Quote
// the ratios of one run: the machines are shared and noisy.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "common/vocfile.h"
#include "kit.h"
#include "vordaxil.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSamples = 8 * 1024 * 1024;  // about three minutes at 44100 Hz

struct Fixture {
  fs::path dir;
  fs::path voc;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "vordaxil-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    voc = dir / "in.voc";
    // Half-waves of 8 to 30 samples, as a tape's pulses are at 44100 Hz.
    std::string body;
    std::mt19937 gen(7);
    bool high = true;
    while ((int)body.size() < kSamples) {
      int run = 8 + (int)(gen() % 23);
      body.append((size_t)run, high ? '\xC0' : '\x40');
      high = !high;
    }
    body.resize(kSamples);
    const std::string file = vocfile::Recording(body, 44100, 9);
    FILE* f = fopen(voc.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void Reset() { kit::ResetConverterState(); }

void BM_CopyBaseline(benchmark::State& state) {
  Fixture& fx = TheFixture();
  static char chunk[kBufSize];
  for (auto _ : state) {
    int in = open(fx.voc.c_str(), O_RDONLY);
    int out = open((fx.dir / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ssize_t got;
    while ((got = read(in, chunk, sizeof chunk)) > 0)
      if (write(out, chunk, (size_t)got) != got) abort();
    close(in);
    close(out);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kSamples);
}

void BM_LoadVOC(benchmark::State& state) {
  Fixture& fx = TheFixture();
  for (auto _ : state) {
    Reset();
    if (LoadVOC(fx.voc.c_str()) != kLoadOk) abort();
  }
  Reset();
  state.SetBytesProcessed(state.iterations() * (int64_t)kSamples);
}

// The reference: the whole recording loaded, then the writer's loop.
void BM_LoadAndConvert(benchmark::State& state) {
  Fixture& fx = TheFixture();
  for (auto _ : state) {
    Reset();
    SelectScanKernel(kScanReference);
    fout = (fx.dir / "out.tap").string();
    if (LoadVOC(fx.voc.c_str()) != kLoadOk) abort();
    WriteTAP();
  }
  Reset();
  state.SetBytesProcessed(state.iterations() * (int64_t)kSamples);
}

// The fast path: the blocks walked, the samples converted as they are read.
void BM_WalkAndStream(benchmark::State& state) {
  Fixture& fx = TheFixture();
  for (auto _ : state) {
    Reset();
    fout = (fx.dir / "out.tap").string();
    if (WalkVOC(fx.voc.c_str()) != kLoadOk) abort();
    WriteTAP();
  }
  Reset();
  state.SetBytesProcessed(state.iterations() * (int64_t)kSamples);
}

}  // namespace

BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadVOC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndConvert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkAndStream)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The converter prints its progress lines on every iteration: they go to
  // /dev/null, the report to the error stream.
  benchmark::Initialize(&argc, argv);
  if (!freopen("/dev/null", "w", stdout)) return 1;
  benchmark::ConsoleReporter report;
  report.SetOutputStream(&std::cerr);
  report.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&report);
  return 0;
}
