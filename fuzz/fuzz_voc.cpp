// libFuzzer target: arbitrary bytes through the converter's real path. Each
// input becomes a file that LoadVOC reads, and that WalkVOC walks as well
// where the input picks a fast kernel; a recording taken is converted by
// WriteTAP to a TAP beside it, from the samples in memory or streamed. Beyond what the sanitizers catch, every run
// must leave the input as it was and no temporary file, refuse nothing but a
// broken or empty file, and write a TAP whose bytes are the waves of the
// loaded samples, worked out here in exact integer arithmetic, whichever of
// the reference and the fast paths converts it. The TAP is checked against
// the format as the test kit spells it, not against the writer's own header
// or the reader's field helpers.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state.h"
#include "tap.h"
#include "vordaxil.h"

namespace {

std::string workdir;  // made once per process
std::string input;
std::string output;
std::string temporary;

// The writer installs its handlers where a signal has none yet; whatever it
// finds there, libFuzzer's (a clean stop on Ctrl-C, its report on a crash)
// come back after every run.
const int kWriterSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
struct sigaction saved[sizeof kWriterSignals / sizeof kWriterSignals[0]];

[[noreturn]] void Broken(const char* what) {
  fprintf(stderr, "\n==vordaxil-fuzz== %s\n", what);
  abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Broken(what);
}

void RemoveWorkdir() {
  unlink(input.c_str());
  unlink(output.c_str());
  unlink(temporary.c_str());
  rmdir(workdir.c_str());
}

// Each input also picks the conversion: the reference or a fast kernel, on
// one to three threads, with chunks of the automatic size or of 1 to 200
// samples, so that chunk edges fall anywhere, the samples mapped, copied or
// read as the run chooses.
void PickConversion(const uint8_t* data, size_t size) {
  const unsigned h = (size == 0 ? 0u : data[size - 1] * 131u + data[size / 2]) + 7u * (unsigned)size;
  const ScanKernel kernels[] = {kScanReference, kScanPortable, kScanSse2, kScanAvx2, kScanAvx512};
  if (!SelectScanKernel(kernels[h % (sizeof kernels / sizeof kernels[0])])) SelectScanKernel(kScanPortable);
  scanthreads = 1 + (int32_t)(h / 4 % 3);
  scanchunk = h / 12 % 2 ? 0 : 1 + (int32_t)(h / 24 % 200);
  const StreamReader readers[] = {kReadAuto, kReadPread, kReadMapped};
  scanreader = readers[h / 4800 % 3];
}

bool WriteWhole(const std::string& name, const uint8_t* data, size_t size) {
  int fh = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fh < 0) return false;
  while (size > 0) {
    ssize_t w = write(fh, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    data += w;
    size -= (size_t)w;
  }
  return close(fh) == 0 && size == 0;
}

// The whole file, or false when it cannot be read.
bool ReadWhole(const std::string& name, std::string& out) {
  out.clear();
  int fh = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fh < 0) return false;
  char chunk[65536];
  ssize_t r;
  while ((r = read(fh, chunk, sizeof chunk)) > 0) out.append(chunk, (size_t)r);
  close(fh);
  return r == 0;
}

bool Exists(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

void ConvertAndCheck(size_t size, const std::string& samples) {
  Check(rawlen >= 0, "negative sample count");
  // Every sample is a byte of the file behind the 26-byte header and the
  // 4-byte header of the first sound block.
  Check(rawlen == 0 || (int64_t)rawlen <= (int64_t)size - 30, "more samples than the file holds");
  // Eight times the rate must fit a signed 32-bit integer: 1 to 268435455 Hz.
  Check(rawlen == 0 || (rate >= 1 && rate <= 268435455), "samples loaded at a rate the conversion cannot take");
  const std::string expected = kit::TapData(samples, rate);

  fout = output;
  for (size_t k = 0; k < sizeof saved / sizeof saved[0]; ++k)
    sigaction(kWriterSignals[k], nullptr, &saved[k]);
  WriteTAP();  // any failure here ends the process: libFuzzer reports it
  for (size_t k = 0; k < sizeof saved / sizeof saved[0]; ++k)
    sigaction(kWriterSignals[k], &saved[k], nullptr);

  Check(cur == rawlen, "the conversion stopped before the end of the recording");
  Check(!Exists(temporary), "temporary file left after a conversion");
  std::string tap;
  Check(ReadWhole(output, tap), "the TAP cannot be read back");
  const std::string problem = kit::TapProblem(tap);
  if (!problem.empty()) Broken(("not a whole TAP: " + problem).c_str());
  Check(tap.compare(kit::kTapData, std::string::npos, expected) == 0,
        "TAP data differs from the waves of the samples");
  unlink(output.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // On tmpfs where there is one: a file is written and read for every input.
  const char* base = getenv("TMPDIR");
  if (access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  if (base == nullptr || *base == '\0') base = "/tmp";
  std::string tmpl = std::string(base) + "/vordaxil-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("vordaxil-fuzz: mkdtemp");
    exit(1);
  }
  workdir = tmpl;
  input = workdir + "/IN.VOC";
  output = workdir + "/OUT.TAP";
  temporary = workdir + "/OUT.TMP";
  atexit(RemoveWorkdir);
  // The loader and the writer print progress lines on standard output, once
  // per input; libFuzzer reports on the error stream.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kit::ResetConverterState();
  if (!WriteWhole(input, data, size)) Broken("cannot write the input file");

  // The samples as LoadVOC loads them; WalkVOC must find as many, at the
  // same rate, and refuse what LoadVOC refuses.
  int result = LoadVOC(input.c_str());
  const std::string samples = result == kLoadOk ? std::string(raw, (size_t)rawlen) : std::string();
  const int32_t loaded_rate = rate, loaded_silence = silence;
  kit::ResetConverterState();
  PickConversion(data, size);
  if (scankernel != kScanReference) {
    const int walked = WalkVOC(input.c_str());
    Check(walked == result, "WalkVOC and LoadVOC disagree on the file");
    Check(result != kLoadOk || (rawlen == (int32_t)samples.size() && rate == loaded_rate && silence == loaded_silence),
          "WalkVOC found other samples than LoadVOC loaded");
  } else {
    result = LoadVOC(input.c_str());
  }
  switch (result) {
    case kLoadOk:
      ConvertAndCheck(size, samples);
      break;
    case kLoadNoMemory:
      Check(size == 0, "no buffer for a file that is not empty");
      break;
    case kLoadCorrupt:
      break;
    default:
      Broken("LoadVOC refused a regular file of at most 2 GiB that it could read");
  }
  Check(!Exists(output) && !Exists(temporary), "a file left behind");

  std::string after;
  Check(ReadWhole(input, after) && after.size() == size &&
            (size == 0 || memcmp(after.data(), data, size) == 0),
        "the input file changed");
  kit::ResetConverterState();
  return 0;
}
