// Converting a recording in process, through the converter's own WriteTAP,
// under a chosen kernel and shape of threads: what the run prints, the TAP
// it writes and the module state it leaves. For the tests that compare the
// reference with the fast paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "le.h"
#include "vordaxil.h"

namespace kit {

// A kernel, a thread count and a chunk size; 0 lets the run decide.
struct ScanConfig {
  ScanKernel kernel;
  int32_t threads;
  int32_t chunk;  // samples per chunk of the stream
  StreamReader reader = kReadAuto;  // how one thread reads the file
};
std::string ConfigName(const ScanConfig& c);  // "sse2, 3 threads, chunks of 64", ", pread" where set

inline constexpr ScanConfig kReferenceConfig{kScanReference, 1, 0};

// The reference and every fast kernel the processor runs, each as the run
// would use it: the rows of golden bytes hold for all of them.
std::vector<ScanConfig> EveryScanKernel();

// Every fast kernel the processor runs, in each shape of the stream: one
// thread in chunks of the automatic size and of one to a few samples;
// several threads over chunks of one sample, of sizes that cut words and
// blocks anywhere, and of the automatic size; one thread made to read with
// pread and made to map the file. `small` false leaves out the
// chunks of one and two samples on several threads, for recordings of a
// million samples.
std::vector<ScanConfig> FastScanConfigs(bool small = true);

// Puts a configuration in force, and the run's own back when it goes.
// Throws std::runtime_error when the processor cannot run the kernel.
class UsingConfig {
 public:
  explicit UsingConfig(const ScanConfig& c);
  ~UsingConfig();
  UsingConfig(const UsingConfig&) = delete;
  UsingConfig& operator=(const UsingConfig&) = delete;

 private:
  ScanKernel kernel_;
};

// Runs `body` with standard output going to a file; what it printed.
std::string CapturingStdout(const std::function<void()>& body);

// What a conversion left: the TAP, the lines printed, and the state.
struct Conversion {
  int loaded = kLoadOk;  // the reader's result; the writer runs only on kLoadOk
  Bytes tap;             // empty where there is no output
  std::string out;
  int32_t rawlen, rate, silence;
  int32_t cur, last, bufpos, wlen, len;
  std::string ftmp;   // the temporary name the writer chose
  bool tmp_left;      // a file of that name is there after the run
  std::vector<std::string> files;  // the folder's names after the run, sorted
};

// Reads `dir`/in.voc the way the run does (ReadInput, under the
// configuration in force) and, where it is taken, converts it into
// out.tap: every line printed, the reader's included. Leaves the state for
// the caller to read and reset.
Conversion ReadAndConvert(const std::filesystem::path& dir);

// Converts `samples` at `r` Hz with WriteTAP into out.tap of a fresh folder,
// under `c`, from a fresh module state, and resets the state after: the
// reference from the samples put in raw, a fast kernel by streaming them
// from a VOC file of one type-9 block (and continuations) that WalkVOC has
// walked, whose lines are not part of `out`. The conversion must succeed: a
// failure ends the process through Error, and a rate that the walk refuses
// throws std::runtime_error.
Conversion ConvertInProcess(const Bytes& samples, int32_t r, const ScanConfig& c = kReferenceConfig);

// The same for the recording already in raw (LoadVOC's, perhaps changed by
// the test) or walked by WalkVOC: converts it under the configuration in
// force, into out.tap of `dir`, and leaves the state for the caller to read
// and reset.
Conversion ConvertLoaded(const std::filesystem::path& dir);

}  // namespace kit
