// Text functions of the bare-metal backend, free of any C library so that
// the same source serves the i486 build (libc.cpp gives them their C names)
// and the host tests, which hold them against the host's C library.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace baremetal {

// strchr: the first `c` in `text`, its terminating NUL included, or null.
const char* FindChar(const char* text, int c);
size_t TextLength(const char* text);
int CompareText(const char* a, const char* b);

// vsscanf for the directives the card library and its programs use:
// %d, %u and %x with an optional field width and the size modifiers hh, h
// and l; %% and literal characters; white space in the format matching any
// run of white space; * to convert without storing. Returns the number of
// values stored, or EOF (-1) when the input ended before the first
// conversion. A directive outside that set ends the scan like a mismatch.
// Digits beyond 32 bits wrap.
int ScanText(const char* input, const char* format, va_list args);

}  // namespace baremetal
