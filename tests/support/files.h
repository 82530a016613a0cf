// Files and folders for the tests: whole-file reads and writes, a fresh
// folder per test, and the look-up of optional tools.
#pragma once

#include <filesystem>
#include <string>

#include "le.h"

namespace kit {

Bytes ReadFile(const std::filesystem::path& p);
// Writes the whole file, or throws std::runtime_error: a fixture that cannot
// be written fails the test that needs it.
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

// Why a test that needs the missing `tool` skips: "TOOL is not installed
// (Debian package PKG)", with the package that scripts/test-packages.txt
// gives for the command.
std::string NotInstalled(const std::string& tool);

}  // namespace kit
