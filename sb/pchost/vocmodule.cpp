// vocmodule FILE.VOC MODULE: loads a recording with the converter's VOC
// reader and writes its samples and rate as the boot module that vocplay
// plays on the emulated PC (module.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module.h"
#include "vordaxil.h"

namespace {

const char* LoadFailure(int result) {
  switch (result) {
    case kLoadCannotOpen: return "cannot be opened";
    case kLoadNoMemory: return "does not fit in memory (or is empty)";
    case kLoadCorrupt: return "is corrupt or not a VOC file";
    case kLoadNotRegular: return "is not a regular file";
    case kLoadTooLarge: return "is too large";
    case kLoadReadError: return "cannot be read";
    default: return "cannot be loaded";
  }
}

// Writes the module under a temporary name beside `path` and renames it
// into place, so that a failed run leaves no half-written module.
bool WriteModule(const std::string& path, uint32_t rate_hz, const char* data, uint32_t n) {
  const std::string part = path + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (f == nullptr) {
    std::printf("vocmodule: cannot create %s: %s\n", part.c_str(), std::strerror(errno));
    return false;
  }
  uint8_t header[vocmodule::kHeaderBytes];
  vocmodule::WriteHeader(header, rate_hz, n);
  bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header &&
            (n == 0 || std::fwrite(data, 1, n, f) == n);
  const int saved = errno;
  if (std::fclose(f) != 0) ok = false;
  if (ok && std::rename(part.c_str(), path.c_str()) == 0) return true;
  std::printf("vocmodule: cannot write %s: %s\n", path.c_str(), std::strerror(ok ? errno : saved));
  if (std::remove(part.c_str()) != 0 && errno != ENOENT)
    std::printf("vocmodule: %s is left behind\n", part.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("Usage: vocmodule FILE.VOC MODULE\n");
    return 1;
  }
  const int result = LoadVOC(argv[1]);
  if (result != kLoadOk) {
    std::printf("vocmodule: %s %s\n", argv[1], LoadFailure(result));
    return 1;
  }
  const bool ok = WriteModule(argv[2], static_cast<uint32_t>(rate), raw, static_cast<uint32_t>(rawlen));
  std::free(raw);
  if (!ok) return 1;
  std::printf("vocmodule: %d samples at %d Hz in %s\n", rawlen, rate, argv[2]);
  return 0;
}
