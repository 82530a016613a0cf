// Shared helpers for the converter's tests: VOC fixtures, a fresh folder per
// test, running the built executable, and the invariants every run keeps.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

using Bytes = std::string;  // file contents, byte for byte

// ---- VOC fixtures --------------------------------------------------------
Bytes VocHeader();                                    // 26 bytes, version 1.10
Bytes Block(unsigned char type, const Bytes& body);   // type, 24-bit length, body
Bytes Sound1(unsigned char tc, const Bytes& samples); // type 1 with packing 0
Bytes Sound2(const Bytes& samples);                   // type 2 continuation
Bytes Sound9(int32_t rate, const Bytes& samples);     // type 9, 8-bit mono
Bytes Silence(uint32_t samples);                      // type 3
Bytes Terminator();                                   // type 0 with its length bytes
Bytes Samples(std::initializer_list<int> values);
Bytes Le32(uint32_t v);

// ---- TAP ------------------------------------------------------------------
Bytes TapHeader();                     // 16 bytes: signature, version, reserved
Bytes Tap(const Bytes& data);          // the whole file for these data bytes

// ---- Files ----------------------------------------------------------------
Bytes ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const Bytes& contents);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& parent);  // made inside `parent`
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// True when `tool` is a command on PATH.
bool Have(const std::string& tool);

// ---- Running the executable ----------------------------------------------
struct RunResult {
  std::string out;       // everything printed on standard output
  std::string err;       // everything printed on the error stream
  int status = -1;       // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it, or 0
  bool timed_out = false;
};

extern const uid_t kNobody;  // the user that as_nobody runs as

struct RunOptions {
  std::optional<rlim_t> fsize_limit = std::nullopt;  // RLIMIT_FSIZE for the child
  int timeout_s = 30;                 // killed after this long
  bool broken_stdout = false;         // standard output a pipe without a reader
  int stdout_fd = -1;                 // standard output this descriptor, not the captured pipe
  bool as_nobody = false;             // run as the user nobody (only root can)
};

RunResult RunVordaxil(const std::filesystem::path& cwd, const std::vector<std::string>& args,
              const RunOptions& opt = {});

// Starts the executable without waiting; Wait collects it.
struct Child {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};
Child Start(const std::filesystem::path& cwd, const std::vector<std::string>& args,
            const RunOptions& opt = {});
RunResult Wait(Child c, int timeout_s = 30);

// The banner every run begins with.
inline const char kBanner[] = "\nVORDAXIL v0.02b\n";
std::string ErrorLine(const std::string& msg);  // banner + "\n-- Error: msg\n"

// After any run: the input is byte-identical, no file whose name ends in
// ".TMP" is left anywhere under `dir` (but those in `user_files`, which the
// test made itself), and every regular file that starts with the TAP
// signature has size 20 plus its length field.
void ExpectInvariants(const std::filesystem::path& dir, const std::filesystem::path& input,
                      const Bytes& input_bytes,
                      const std::vector<std::filesystem::path>& user_files = {});

// Frees and zeroes the converter's module state between in-process tests.
void ResetConverterState();

}  // namespace testutil
