// The names the command line gives the run, and the utilities around them:
// the error exit, file name extensions, and the small text helpers.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vordaxil.h"

int32_t files = 0;
int32_t n = 0;
std::string finp;
std::string fout;
std::string ftmp;
std::string errstr;

void Error(const char* msg) {
  // The message is an argument, never a format: a file name may hold a "%".
  printf("\n-- Error: %s\n", msg);
  fflush(stdout);
  exit(1);
}

void Error(const std::string& msg) { Error(msg.c_str()); }

void ChangeFileExtension(std::string& str, const char* ext) {
  // Only the last component of a path may carry the extension: the "." in
  // OLD.DIR\TAPE or ./tape belongs to a folder, not to the file.
  size_t start = str.find_last_of("/\\");
  start = (start == std::string::npos) ? 0 : start + 1;
  size_t dot = str.rfind('.');
  if (dot == std::string::npos || dot < start) {
    str += '.';
  } else {
    str.erase(dot + 1);
  }
  str += ext;
}

int getnumber(const char* s) {
  // The same reading as "%d" (white space, a sign, digits), but a number
  // beyond the int range is clamped instead of being undefined.
  long v = strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

void invalidoption(const char* s) {
  errstr = "Invalid Option ";
  errstr += s;
  errstr += " !";
  Error(errstr);
}

void CopyString(char* dest, const char* sour, int count) {
  if (count < 0) count = 0;
  memcpy(dest, sour, (size_t)count);
  dest[count] = '\0';
}
