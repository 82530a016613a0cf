// Files and folders for the tests: whole-file reads and writes, a fresh
// folder per test, and the look-up of optional tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "le.h"

namespace kit {

Bytes ReadFile(const std::filesystem::path& p);
// Writes the whole file, or throws std::runtime_error: a fixture that cannot
// be written fails the test that needs it.
void WriteFile(const std::filesystem::path& p, const Bytes& contents);

// Writes a file of `size` bytes: `head`, then zeros that take no disk (the
// file is extended past them), then `tail` as its last bytes. Throws
// std::runtime_error as WriteFile does. For recordings of many MiB whose
// samples do not matter.
void WriteSparse(const std::filesystem::path& p, const Bytes& head, uint64_t size, const Bytes& tail);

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

// Why a test that needs the missing `tool` skips: "TOOL is not installed
// (Debian package PKG)", with the package that scripts/test-packages.txt
// gives for the command.
std::string NotInstalled(const std::string& tool);

}  // namespace kit
