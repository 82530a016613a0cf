/*
 * Reads and writes whole files, makes and removes temporary folders, and looks up the commands
 * that some tests depend on. The writers throw on failure, while a file that cannot be opened
 * reads as empty. Have asks the shell through Sh, and NotInstalled words the reason for a skip
 * from a package list.
 */
#include "files.h"

#include "run.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kit {

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const Bytes& contents) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Buffered bytes may fail only when flushed, so the stream is closed before it is checked.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void WriteSparse(const fs::path& p, const Bytes& head, uint64_t size, const Bytes& tail) {
  if (head.size() + tail.size() > size) throw std::runtime_error("sparse file too small: " + p.string());
  WriteFile(p, head);
  // With a 26-byte head, a 4-byte tail and size 1000, the file grows to 996 bytes and the tail
  // becomes bytes 996 to 999.
  fs::resize_file(p, size - tail.size());
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  out.close();
  if (!out || fs::file_size(p) != size) throw std::runtime_error("cannot write " + p.string());
}

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
  std::string tmpl = (parent / "vordaxil-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent.string());
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go to ec because a destructor must not throw. Links are skipped below, since changing
  // their permissions would change the target's.
  std::error_code ec;
  // A test may leave a folder without write permission behind.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

bool Have(const std::string& tool) {
  // The name goes inside single quotes, so it must hold none itself.
  return Sh("/", "command -v '" + tool + "' >/dev/null").status == 0;
}

std::string NotInstalled(const std::string& tool) {
  std::ifstream list(VORDAXIL_PACKAGE_LIST);
  std::string line, command, package;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    if (fields >> command >> package && command == tool)
      return tool + " is not installed (Debian package " + package + ")";
  }
  return tool + " is not installed, and " VORDAXIL_PACKAGE_LIST " names no package for it";
}

}  // namespace kit
