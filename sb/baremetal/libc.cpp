// The C library functions that the card library, the programs and the
// compiler call, for a program with no C library under it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine.h"
#include "text.h"

extern "C" {

char* strchr(const char* text, int c) { return const_cast<char*>(baremetal::FindChar(text, c)); }

size_t strlen(const char* text) { return baremetal::TextLength(text); }

int strcmp(const char* a, const char* b) { return baremetal::CompareText(a, b); }

int sscanf(const char* input, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = baremetal::ScanText(input, format, args);
  va_end(args);
  return n;
}

// Null in static constructors, which baremetal_start runs before it parses the command line; later
// the pointer leads into the environment's own storage, so writing through it changes the
// variable.
char* getenv(const char* name) { return const_cast<char*>(baremetal::GetVariable(name)); }

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n-- > 0) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  // With dst one byte above src, a forward copy would overwrite src[1] before reading it, so the
  // else branch starts at the last byte.
  if (d < s) {
    while (n-- > 0) *d++ = *s++;
  } else {
    while (n-- > 0) d[n] = s[n];
  }
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n-- > 0) *d++ = static_cast<unsigned char>(c);
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  // Bytes compare as unsigned: 0x80 against 0x7F gives 1. With n 0 nothing is read and the result
  // is 0.
  for (; n > 0; --n, ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}

}  // extern "C"
