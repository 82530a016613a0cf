// The program's environment, taken from the kernel command line.
//
// Every word of the form NAME=VALUE starts a variable, and the words up to
// the next such word continue its value, joined by one space:
// "BLASTER=A220 I5 D1 CARDTEST=single" gives BLASTER "A220 I5 D1" and
// CARDTEST "single". Words before the first variable are ignored: QEMU puts
// the kernel's path in front of its -append text, GRUB 2 passes the words
// after the path on its multiboot line alone.
//
// Each value is kept in storage of its own, terminated where it ends, since
// a caller may search the whole of what it gets back.
#pragma once

#include <cstddef>

namespace baremetal {

class Environment {
 public:
  static constexpr int kMaxVariables = 16;
  static constexpr size_t kStorage = 1024;

  // Replaces the variables with those of `command_line`. False when some did
  // not fit; those that fitted are kept, the last one perhaps cut short.
  bool Parse(const char* command_line);

  // The value of `name`, or null. A name given twice keeps its first value,
  // as a DOS environment holds one entry per name.
  const char* Get(const char* name) const;

  int count() const { return count_; }

 private:
  bool Append(char c);

  char storage_[kStorage] = {};
  size_t used_ = 0;
  const char* names_[kMaxVariables] = {};
  const char* values_[kMaxVariables] = {};
  int count_ = 0;
};

}  // namespace baremetal
