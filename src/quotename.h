// File names as the programs print them. A name is the user's bytes, and a
// hostile one (from an archive, a loop over `*.tap`) may hold escape
// sequences that would reach the terminal. A name of printable characters
// (printable ASCII, or valid UTF-8 without the C1 controls) is printed as it
// is; any other is quoted the way a POSIX shell would read it back:
// 'tape'$'\033''[2J.tap' for "tape", ESC, "[2J.tap".
#pragma once

#include <cstdio>
#include <string>

namespace quotename {

// The length of the valid UTF-8 sequence of a printable character at s[i],
// or 0 when s[i] starts none (a control byte, C1 control, stray or overlong
// byte, a surrogate).
inline size_t PrintableAt(const std::string& s, size_t i) {
  const unsigned char c = (unsigned char)s[i];
  if (c >= 0x20 && c < 0x7F) return 1;
  size_t len;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char d = (unsigned char)s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;  // C1 controls
  return len;
}

inline bool Printable(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = PrintableAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace quotename

// `name` fit to print: itself when every character is printable, else in
// shell quoting with each other byte as $'\ooo' (octal), so that no byte of
// it reaches the terminal as a control.
inline std::string QuoteName(const std::string& name) {
  if (quotename::Printable(name)) return name;
  std::string out;
  bool open = false;  // inside '...'
  for (size_t i = 0; i < name.size();) {
    const size_t n = quotename::PrintableAt(name, i);
    if (n == 0) {
      if (open) out += '\'', open = false;
      char buf[8];
      snprintf(buf, sizeof buf, "$'\\%03o'", (unsigned char)name[i]);
      out += buf;
      ++i;
      continue;
    }
    if (!open) out += '\'', open = true;
    if (name[i] == '\'') out += "'\\''";
    else out.append(name, i, n);
    i += n;
  }
  if (open) out += '\'';
  return out;
}
