// Runs the fuzz target once on each seed and on each file of the folders or
// files named, in name order, without libFuzzer: a deterministic replay of
// the saved findings that any compiler can build, with or without the
// sanitizers. A broken invariant aborts the run, as it does under libFuzzer.
//   fuzz_replay [DIR-OR-FILE...]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "seeds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

void One(const std::string& name, const std::string& bytes) {
  fprintf(stderr, "replay: %s (%zu bytes)\n", name.c_str(), bytes.size());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  size_t count = 0;
  for (const auto& [name, bytes] : Seeds()) {
    One("seed " + name, bytes);
    ++count;
  }
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    if (fs::is_directory(argv[i])) {
      for (const auto& e : fs::directory_iterator(argv[i]))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(argv[i])) {
      files.push_back(argv[i]);
    } else {
      fprintf(stderr, "replay: %s is neither a file nor a folder\n", argv[i]);
      return 1;
    }
    for (const fs::path& p : files) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      if (!in) {
        fprintf(stderr, "replay: cannot read %s\n", p.c_str());
        return 1;
      }
      One(p.string(), s.str());
      ++count;
    }
  }
  // Standard output is /dev/null here: the target silences the converter.
  fprintf(stderr, "replayed %zu inputs: no finding\n", count);
  return 0;
}
