/*
 * Runs the converter inside the test process and gathers what it printed, wrote and left in its
 * module state into a Conversion. ConvertInProcess resets that state, puts a UsingConfig in force,
 * prepares raw or a walked file and hands over to ConvertLoaded; ReadAndConvert goes through
 * ReadInput instead. Both paths end in Record, which has to copy the state before a reset.
 * Standard output is redirected for the whole process, so two conversions must not overlap.
 */
#include "convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "files.h"
#include "state.h"
#include "voc.h"

namespace fs = std::filesystem;

namespace kit {

std::string ConfigName(const ScanConfig& c) {
  return std::string(ScanKernelName(c.kernel)) + ", " + std::to_string(c.threads) + " threads, chunks of " +
         std::to_string(c.chunk) + (c.reader == kReadAuto ? "" : std::string(", ") + StreamReaderName(c.reader));
}

std::vector<ScanConfig> EveryScanKernel() {
  std::vector<ScanConfig> configs{kReferenceConfig};
  for (ScanKernel k : kFastScanKernels)
    if (CanRunScanKernel(k)) configs.push_back({k, 0, 0});
  return configs;
}

std::vector<ScanConfig> FastScanConfigs(bool small) {
  std::vector<ScanConfig> configs;
  for (ScanKernel k : kFastScanKernels) {
    if (!CanRunScanKernel(k)) continue;
    // The filter below acts only when `small` is false: {k, 2, 1} and {k, 3, 2} drop out, while
    // {k, 1, 1} stays because it has one thread.
    for (ScanConfig c : {ScanConfig{k, 1, 0}, ScanConfig{k, 1, 1}, ScanConfig{k, 1, 3}, ScanConfig{k, 1, 4099},
                         ScanConfig{k, 2, 1}, ScanConfig{k, 3, 2}, ScanConfig{k, 4, 5}, ScanConfig{k, 3, 64},
                         ScanConfig{k, 2, 1000}, ScanConfig{k, 5, 777}, ScanConfig{k, 6, 8195}, ScanConfig{k, 8, 0},
                         ScanConfig{k, 1, 0, kReadPread}, ScanConfig{k, 1, 4099, kReadPread},
                         ScanConfig{k, 1, 0, kReadMapped}, ScanConfig{k, 1, 5, kReadMapped},
                         ScanConfig{k, 2, 3, kReadMapped}, ScanConfig{k, 2, 1000, kReadMapped}})
      if (small || c.chunk == 0 || c.chunk > 2 || c.threads == 1) configs.push_back(c);
  }
  return configs;
}

// The old kernel is saved before SelectScanKernel replaces it. A refused kernel throws before the
// other three settings change, and the destructor then does not run.
UsingConfig::UsingConfig(const ScanConfig& c) : kernel_(scankernel) {
  if (!SelectScanKernel(c.kernel)) throw std::runtime_error("the processor cannot run " + ConfigName(c));
  scanthreads = c.threads;
  scanchunk = c.chunk;
  scanreader = c.reader;
}

UsingConfig::~UsingConfig() {
  SelectScanKernel(kernel_);
  // Only the kernel returns to a saved value; these three go to 0, 0 and kReadAuto whatever they
  // held before.
  scanthreads = 0;
  scanchunk = 0;
  scanreader = kReadAuto;
}

std::string CapturingStdout(const std::function<void()>& body) {
  // Text still buffered from earlier would otherwise land in the capture.
  fflush(stdout);
  FILE* f = tmpfile();
  if (f == nullptr) throw std::runtime_error("tmpfile failed");
  const int saved = dup(1);
  if (saved < 0 || dup2(fileno(f), 1) < 0) throw std::runtime_error("cannot redirect standard output");
  try {
    body();
  } catch (...) {
    // Flush while descriptor 1 still points at the file, or the body's last lines would reach the
    // real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    throw;
  }
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  // The duplicated descriptor shares its offset with f, so after the writes it stands at the end.
  rewind(f);
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, got);
  fclose(f);
  return out;
}

namespace {

// The state and the folder after a run, into c.
void Record(const fs::path& dir, Conversion& c) {
  c.rawlen = rawlen;
  c.rate = rate;
  c.silence = silence;
  c.cur = cur;
  c.last = last;
  c.bufpos = bufpos;
  c.wlen = wlen;
  c.len = len;
  c.ftmp = ftmp;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link under that name counts as left
  // behind.
  c.tmp_left = !ftmp.empty() && fs::exists(fs::symlink_status(ftmp, ec));
  c.files.clear();
  for (const auto& e : fs::directory_iterator(dir)) c.files.push_back(e.path().filename().string());
  std::sort(c.files.begin(), c.files.end());
}

}  // namespace

Conversion ConvertLoaded(const fs::path& dir) {
  fout = (dir / "out.tap").string();
  Conversion c;
  c.out = CapturingStdout([] { WriteTAP(); });
  c.tap = ReadFile(fout);
  Record(dir, c);
  return c;
}

Conversion ReadAndConvert(const fs::path& dir) {
  Conversion c;
  const std::string in = (dir / "in.voc").string();
  c.out = CapturingStdout([&] { c.loaded = ReadInput(in.c_str()); });
  if (c.loaded == kLoadOk) {
    finp = in;
    fout = (dir / "out.tap").string();
    // Appended, so the reader's lines come first.
    c.out += CapturingStdout([] { WriteTAP(); });
  }
  std::error_code ec;
  if (fs::exists(dir / "out.tap", ec)) c.tap = ReadFile(dir / "out.tap");
  Record(dir, c);
  return c;
}

Conversion ConvertInProcess(const Bytes& samples, int32_t r, const ScanConfig& config) {
  ResetConverterState();  // first: the reset puts the fast paths' controls back too
  Conversion c;
  {
    UsingConfig use(config);
    TempDir dir;
    if (config.kernel == kScanReference) {
      std::vector<char> mem(samples.begin(), samples.end());
      // raw borrows mem's buffer, so it is cleared before mem goes out of scope.
      raw = mem.data();
      rawlen = (int32_t)samples.size();
      rate = r;
      c = ConvertLoaded(dir.path());
      raw = nullptr;
    } else {
      // A block's length has 24 bits: the rest in continuations.
      constexpr size_t kMost = (size_t{1} << 24) - 16;
      // kMost is 16777200, which leaves room under the 24-bit limit for the block's own header
      // fields. With 16777201 samples, the loop adds one continuation holding a single sample.
      Bytes voc = VocHeader() + Sound9(r, samples.substr(0, kMost));
      for (size_t at = kMost; at < samples.size(); at += kMost) voc += Sound2(samples.substr(at, kMost));
      WriteFile(dir / "in.voc", voc + Terminator());
      int walked = -1;
      CapturingStdout([&] { walked = WalkVOC((dir / "in.voc").c_str()); });
      if (walked != kLoadOk) throw std::runtime_error("WalkVOC refused the recording at " + std::to_string(r) + " Hz");
      c = ConvertLoaded(dir.path());
    }
  }
  ResetConverterState();
  return c;
}

}  // namespace kit
