// The command-line helpers that every tape tool shares: its error line, the
// parsing of numbers with their bounds, and the `main` wrapper.
//
// Error lines have one style in every tool: "PROGRAM: message", on the error
// stream, after whatever the tool printed on standard output, one line. A
// message starts in lower case as a sentence inside a line does ("cannot
// open in.tap (No such file or directory)"); the texts the tools share with
// the converter ("Cannot create output file ...!") lose their capital and
// their closing "!" on the way.
#pragma once

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "lowmemory.h"

namespace cli {

// The tool's name, set once by Main.
inline const char*& Program() {
  static const char* name = "tool";
  return name;
}

// A message in the tools' style: lower case first (unless the first word is
// an abbreviation such as "TAP" or "VOC"), no closing "!".
inline std::string Line(std::string m) {
  while (!m.empty() && (m.back() == '!' || m.back() == '\n')) m.pop_back();
  if (m.size() >= 2 && isupper((unsigned char)m[0]) && islower((unsigned char)m[1]))
    m[0] = (char)tolower((unsigned char)m[0]);
  return m;
}

// Prints the error line without ending the run: the message as Line makes
// it, but without allocating, so that it can say that memory ran out.
inline void Complain(std::string_view msg) {
  while (!msg.empty() && (msg.back() == '!' || msg.back() == '\n')) msg.remove_suffix(1);
  fflush(stdout);  // what was printed comes first wherever both streams go
  if (msg.empty()) {
    fprintf(stderr, "%s: \n", Program());
  } else {
    char first = msg[0];
    if (msg.size() >= 2 && isupper((unsigned char)msg[0]) && islower((unsigned char)msg[1]))
      first = (char)tolower((unsigned char)first);
    fprintf(stderr, "%s: %c%.*s\n", Program(), first, (int)(msg.size() - 1), msg.data() + 1);
  }
  fflush(stderr);
}

// Ends the run with one error line, status 1. A temporary file still under
// way is removed at the exit.
[[noreturn]] inline void Die(std::string_view msg) {
  Complain(msg);
  exit(1);
}

// A bound as the user would write it: 0.5, 2, 1000, 268435455.
inline std::string Number(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

inline std::string Range(double lo, double hi) {
  return "a number from " + Number(lo) + " to " + Number(hi);
}

// The value of option `opt`: an integer in [lo, hi] (decimal, or hex with 0x).
inline long ParseInt(const std::string& opt, const char* s, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
    Die(opt + " takes " + Range((double)lo, (double)hi) + ", not \"" + s + "\"");
  return v;
}

// The value of option `opt`: a real number in [lo, hi].
inline double ParseReal(const std::string& opt, const char* s, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !(v >= lo && v <= hi))
    Die(opt + " takes " + Range(lo, hi) + ", not \"" + s + "\"");
  return v;
}

// Runs `run` as the tool `program`: whatever escapes it ends in one error
// line and status 1, never in an abort. A failed allocation is "not enough
// memory", wherever it happens (lowmemory.h): before this wrapper, in a
// static initialiser, on another thread, or while an error line is made.
template <class Run>
int Main(const char* program, Run run) {
  Program() = program;
  static char nomemory[128];
  snprintf(nomemory, sizeof nomemory, "%s: not enough memory\n", program);
  lowmemory::line = nomemory;
  lowmemory::TakeReserve();
  try {
    return run();
  } catch (const std::bad_alloc&) {
    Complain("not enough memory");
  } catch (const std::exception& e) {
    Complain(e.what());
  } catch (...) {
    Complain("an unknown error");
  }
  return 1;
}

}  // namespace cli
