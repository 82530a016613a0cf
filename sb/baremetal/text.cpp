/*
 * Searches, measures, compares and scans NUL-terminated strings, keeping no state between calls.
 * ScanText walks the format and the input side by side. For a numeric directive it parses width
 * and size, has ScanInteger consume the digits into a 32-bit pattern, and passes that to Store,
 * which writes it through the next pointer argument. The target's size and signedness matter only
 * at that last step.
 */
#include "text.h"

#include <cstdint>

namespace baremetal {

namespace {

constexpr int kEndOfInput = -1;  // EOF

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The value of `c` as a digit of `base`, or -1.
int DigitValue(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

enum class Size { Char, Short, Int, Long };

// Reads one integer field of at most `width` characters (0: no limit) from
// `*p`: an optional sign, for base 16 an optional 0x, then digits. False
// when no digit was there.
bool ScanInteger(const char** p, int width, unsigned base, uint32_t* value) {
  const char* s = *p;
  // -1 stands for no limit: take never lowers it, so room stays true. A sign and a 0x prefix use
  // up width like digits do.
  int left = width > 0 ? width : -1;
  auto room = [&] { return left != 0; };
  auto take = [&] {
    ++s;
    if (left > 0) --left;
  };
  bool negative = false;
  if (room() && (*s == '+' || *s == '-')) {
    negative = *s == '-';
    take();
  }
  // "0x" counts as a prefix only if a hex digit follows within the width;
  // otherwise the 0 is the number.
  if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && (left < 0 || left >= 3) &&
      DigitValue(s[2], 16) >= 0) {
    take();
    take();
  }
  uint32_t v = 0;
  bool any = false;
  while (room()) {
    const int d = DigitValue(*s, base);
    if (d < 0) break;
    v = v * base + static_cast<uint32_t>(d);
    any = true;
    take();
  }
  // On failure both outputs keep their old values. Negation wraps modulo 2^32: "-1" gives
  // 0xFFFFFFFF, which Store's signed casts turn back into -1.
  if (!any) return false;
  *value = negative ? 0u - v : v;
  *p = s;
  return true;
}

// Takes the list by pointer so that the caller's next Store gets the next argument. The pointer
// type must match the directive, or the write would spill into neighbouring memory.
void Store(va_list* args, Size size, bool is_signed, uint32_t v) {
  switch (size) {
    case Size::Char:
      if (is_signed) *va_arg(*args, signed char*) = static_cast<signed char>(v);
      else *va_arg(*args, unsigned char*) = static_cast<unsigned char>(v);
      return;
    case Size::Short:
      if (is_signed) *va_arg(*args, short*) = static_cast<short>(v);
      else *va_arg(*args, unsigned short*) = static_cast<unsigned short>(v);
      return;
    case Size::Int:
      if (is_signed) *va_arg(*args, int*) = static_cast<int>(v);
      else *va_arg(*args, unsigned*) = v;
      return;
    case Size::Long:
      // Going through int32_t keeps the sign where long has 64 bits.
      if (is_signed) *va_arg(*args, long*) = static_cast<long>(static_cast<int32_t>(v));
      else *va_arg(*args, unsigned long*) = v;
      return;
  }
}

}  // namespace

const char* FindChar(const char* text, int c) {
  const char ch = static_cast<char>(c);
  for (;; ++text) {
    // Tested before the NUL check, so that searching for 0 finds the terminator.
    if (*text == ch) return text;
    if (*text == '\0') return nullptr;
  }
}

size_t TextLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

int CompareText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int ScanText(const char* input, const char* format, va_list args_in) {
  va_list args;
  va_copy(args, args_in);
  const char* p = input;
  const char* f = format;
  int stored = 0;
  bool converted = false;  // a conversion (stored or not) has succeeded
  auto finish = [&](bool input_ended) {
    va_end(args);
    // "%*d" on "5" returns 0, not -1, because a suppressed conversion counts too.
    return input_ended && !converted ? kEndOfInput : stored;
  };

  while (*f != '\0') {
    if (IsSpace(*f)) {
      while (IsSpace(*f)) ++f;
      while (IsSpace(*p)) ++p;
      continue;
    }
    if (*f != '%' || f[1] == '%') {
      if (*f == '%') {
        ++f;  // "%%" matches one '%' after optional white space
        while (IsSpace(*p)) ++p;
      }
      if (*p == '\0') return finish(true);
      if (*p != *f) return finish(false);
      ++p;
      ++f;
      continue;
    }
    ++f;
    bool suppress = false;
    if (*f == '*') {
      suppress = true;
      ++f;
    }
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    Size size = Size::Int;
    if (*f == 'h') {
      ++f;
      size = Size::Short;
      if (*f == 'h') {
        ++f;
        size = Size::Char;
      }
    } else if (*f == 'l') {
      ++f;
      size = Size::Long;
    }
    unsigned base;
    bool is_signed = false;
    switch (*f) {
      case 'd':
        base = 10;
        is_signed = true;
        break;
      case 'u':
        base = 10;
        break;
      case 'x':
      case 'X':
        base = 16;
        break;
      default:
        return finish(false);
    }
    ++f;
    while (IsSpace(*p)) ++p;
    if (*p == '\0') return finish(true);
    uint32_t value;
    // The width starts after the skipped white space, and p moves only past what was used: "%2d%d"
    // on "1234" stores 12 and 34.
    if (!ScanInteger(&p, width, base, &value)) return finish(false);
    converted = true;
    if (!suppress) {
      Store(&args, size, is_signed, value);
      ++stored;
    }
  }
  return finish(false);
}

}  // namespace baremetal
