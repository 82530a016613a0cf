// The VOC writer. The project's shared writer (common/vocfile) makes the
// blocks, but the file is written here as it is made, block by block, for
// two reasons a recording of any length needs: the first block is a type-9
// block, which states the rate exactly (a type-1 block's time constant
// states 43478 or 45454 Hz for 44100 Hz, a few per cent off), and every
// block after it is a type-2 continuation of at most 2^18 samples, so that
// no block's 24-bit length ever wraps however long the recording.
#include <algorithm>
#include <cerrno>

#include "common/cli.h"
#include "common/vocfile.h"
#include "output.h"
#include "replace.h"
#include "tapeprep.h"

namespace tapeprep {

// The output file, through the project's safe replacement: built whole under
// the tools' temporary name (the output's with ".tmp" appended) and renamed
// at the end; every failure leaves an existing output as it was and no
// temporary file. Its messages become this tool's error lines.
struct Output::Impl {
  SafeReplacement r;
  std::string temp;
  int64_t size = 0;
};

Output::Output(const std::string& path, const std::string& input) : impl_(new Impl) {
  impl_->temp = tapetools::TemporaryName(path);
  ReplaceRequest req;
  req.output = path;
  req.temporary = impl_->temp;
  req.input = tapetools::Identify(input);
  req.guard_input = req.input.ino != 0;
  req.signature = vocfile::Header().substr(0, 20);
  if (!impl_->r.Plan(req)) cli::Die(impl_->r.message());
}

Output::~Output() { delete impl_; }

void Output::Create() {
  if (!impl_->r.Create()) cli::Die(impl_->r.message());
}

void Output::Write(const std::string& bytes) {
  if (!WriteAll(impl_->r.fd(), bytes.data(), bytes.size()))
    cli::Die(impl_->r.Abandon("Cannot write temporary file " + impl_->temp, errno));
  impl_->size += (int64_t)bytes.size();
}

void Output::Commit(const Input& in) {
  in.CheckUnchanged();  // the temporary file goes at the exit
  if (!impl_->r.Commit(impl_->size)) cli::Die(impl_->r.message());
}

namespace {
constexpr int kLevelHigh = 224, kLevelLow = 32, kSilence = 128;
constexpr double kLeadSeconds = 0.01;      // silence in front
constexpr size_t kBlockSamples = 1 << 18;  // samples per sound block
}  // namespace

Written WriteVoc(const Input& in, const Signal& sig, double threshold, int rate, Output& out) {
  Pass r(in);
  Source src(sig, in.channels());
  Slicer slicer(threshold);
  Filters filters(sig, in.samplerate());
  out.Create();
  Written w;
  bool first = true;
  std::string block;
  block.reserve(kBlockSamples);
  auto put = [&](const std::string& b) {
    out.Write(b);
    w.bytes += b.size();
  };
  auto flush = [&] {
    put(first ? vocfile::Sound9((uint32_t)rate, block) : vocfile::Sound2(block));
    first = false;
    block.clear();
  };
  put(vocfile::Header());
  const size_t lead = (size_t)std::max(1, ClampToInt(kLeadSeconds * in.samplerate() + 0.5, 1, 1 << 24));
  block.append(lead, (char)kSilence);
  w.samples = lead;
  std::vector<float> x(kReadFrames);
  auto slice = [&](const float* from, int n) {
    for (int i = 0; i < n;) {
      const size_t at = block.size();
      const int take = (int)std::min((size_t)(n - i), kBlockSamples - at);
      block.resize(at + (size_t)take);
      char* to = &block[at];
      for (int j = 0; j < take; ++j) to[j] = (char)(slicer.Next(from[i + j]) ? kLevelHigh : kLevelLow);
      i += take;
      if (block.size() == kBlockSamples) flush();
    }
    w.samples += (uint64_t)n;
  };
  // The filters' delay: their first output samples come before the
  // recording and are left out, and as many samples of silence after the end
  // push the last ones out.
  size_t skip = filters.delay();
  for (int n; (n = r.Next()) > 0;) {
    src.Take(r.frames(), n, x.data());
    filters.Run(x.data(), n);
    const size_t drop = std::min(skip, (size_t)n);
    skip -= drop;
    slice(x.data() + drop, n - (int)drop);
  }
  for (size_t left = filters.delay() - skip; left > 0;) {
    const int n = (int)std::min(left, (size_t)kReadFrames);
    std::fill(x.begin(), x.begin() + n, 0.0f);
    filters.Run(x.data(), n);
    slice(x.data(), n);
    left -= (size_t)n;
  }
  if (!block.empty()) flush();
  put(vocfile::Terminator());
  out.Commit(in);
  return w;
}

}  // namespace tapeprep
