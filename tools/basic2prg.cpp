// basic2prg: turns a Commodore 64 BASIC V2 listing (plain text, one numbered
// line per line) into a tokenised PRG file loaded at $0801, as the machine
// itself stores a program typed in.
//
// Each stored line is: the address of the next line (2 bytes), the line
// number (2 bytes), the tokenised text, a 0 byte; two 0 bytes end the program.
// Keywords become one-byte tokens outside strings, REM comments and DATA
// statements; the text is taken in upper case, as PETSCII shows it after
// power-on.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/cli.h"
#include "output.h"
#include "quotename.h"

namespace {

// BASIC V2 keywords in token order from $80. The machine tries them in this
// order and takes the first that matches, so "INPUT#" must stay before
// "INPUT" and "PRINT#" before "PRINT".
const char* const kKeywords[] = {
    "END",  "FOR",   "NEXT",  "DATA",  "INPUT#", "INPUT", "DIM",    "READ",  "LET",  "GOTO",
    "RUN",  "IF",    "RESTORE", "GOSUB", "RETURN", "REM", "STOP",   "ON",    "WAIT", "LOAD",
    "SAVE", "VERIFY", "DEF",  "POKE",  "PRINT#", "PRINT", "CONT",   "LIST",  "CLR",  "CMD",
    "SYS",  "OPEN",  "CLOSE", "GET",   "NEW",    "TAB(",  "TO",     "FN",    "SPC(", "THEN",
    "NOT",  "STEP",  "+",     "-",     "*",      "/",     "^",      "AND",   "OR",   ">",
    "=",    "<",     "SGN",   "INT",   "ABS",    "USR",   "FRE",    "POS",   "SQR",  "RND",
    "LOG",  "EXP",   "COS",   "SIN",   "TAN",    "ATN",   "PEEK",   "LEN",   "STR$", "VAL",
    "ASC",  "CHR$",  "LEFT$", "RIGHT$", "MID$",  "GO",
};
constexpr uint8_t kFirstToken = 0x80;
constexpr uint8_t kTokenRem = 0x8F;
constexpr uint8_t kTokenData = 0x83;
constexpr uint8_t kTokenPrint = 0x99;
constexpr unsigned kBasicStart = 0x0801;
constexpr long kLastLine = 63999;

using cli::Die;

// A listing longer than this cannot fit BASIC memory even as bare digits.
constexpr std::streamoff kMostListing = 16 << 20;

std::vector<uint8_t> Tokenise(const std::string& text) {
  std::vector<uint8_t> out;
  bool quote = false, literal = false, data = false;
  for (size_t i = 0; i < text.size();) {
    char c = (char)toupper((unsigned char)text[i]);
    if (c == '"') quote = !quote;
    if (data && !quote && c == ':') data = false;
    if (!quote && !literal && !data) {
      if (c == '?') {  // the short form of PRINT
        out.push_back(kTokenPrint);
        ++i;
        continue;
      }
      int found = -1;
      for (size_t k = 0; k < sizeof kKeywords / sizeof *kKeywords && found < 0; ++k) {
        const std::string kw = kKeywords[k];
        bool match = i + kw.size() <= text.size();
        for (size_t j = 0; match && j < kw.size(); ++j)
          match = toupper((unsigned char)text[i + j]) == kw[j];
        if (match) found = (int)k;
      }
      if (found >= 0) {
        uint8_t token = (uint8_t)(kFirstToken + found);
        out.push_back(token);
        i += std::string(kKeywords[found]).size();
        if (token == kTokenRem) literal = true;
        if (token == kTokenData) data = true;
        continue;
      }
    }
    out.push_back((uint8_t)c);
    ++i;
  }
  return out;
}

int Run(int argc, char** argv) {
  if (argc != 3) {
    fputs("Usage: basic2prg LISTING.BAS PROGRAM.PRG\n", stderr);
    return 1;
  }
  const std::string listing = QuoteName(argv[1]), output = QuoteName(argv[2]);
  // A regular file only: a folder opens like a file and fails to read, a
  // device or a FIFO may never end.
  struct stat st;
  if (stat(argv[1], &st) != 0) Die("cannot open " + listing + " (" + strerror(errno) + ")");
  if (S_ISDIR(st.st_mode)) Die(listing + " is a folder, not a file");
  if (!S_ISREG(st.st_mode)) Die(listing + " is not a regular file");
  if (st.st_size > kMostListing) Die(listing + " is too long for BASIC memory");
  std::ifstream in(argv[1]);
  if (!in) Die("cannot open " + listing + " (" + strerror(errno) + ")");

  std::vector<uint8_t> prg{kBasicStart & 0xFF, kBasicStart >> 8};
  unsigned addr = kBasicStart;
  long previous = -1;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t p = line.find_first_not_of(' ');
    if (p == std::string::npos) continue;
    size_t q = p;
    while (q < line.size() && isdigit((unsigned char)line[q])) ++q;
    if (q == p) Die("line " + std::to_string(n) + " has no line number");
    // Digit by digit, stopping past the limit: a number of any length is refused, not parsed.
    long number = 0;
    for (size_t k = p; k < q && number <= kLastLine; ++k) number = number * 10 + (line[k] - '0');
    if (number > kLastLine) Die("line " + std::to_string(n) + ": line numbers end at 63999");
    if (number <= previous) Die("line " + std::to_string(n) + ": line numbers must rise");
    previous = number;
    while (q < line.size() && line[q] == ' ') ++q;
    std::vector<uint8_t> body = Tokenise(line.substr(q));
    unsigned next = addr + 2 + 2 + (unsigned)body.size() + 1;
    if (next > 0x9FFF) Die("the program is too long for BASIC memory");
    prg.push_back((uint8_t)next);
    prg.push_back((uint8_t)(next >> 8));
    prg.push_back((uint8_t)number);
    prg.push_back((uint8_t)(number >> 8));
    prg.insert(prg.end(), body.begin(), body.end());
    prg.push_back(0);
    addr = next;
  }
  prg.push_back(0);
  prg.push_back(0);

  if (in.bad()) Die("cannot read " + listing);
  const std::string error = tapetools::WriteOutput(argv[2], std::string(prg.begin(), prg.end()),
                                                   tapetools::Identify(argv[1]), "");
  if (!error.empty()) Die(error);
  printf("basic2prg: %s, %zu bytes at $%04X-$%04X\n", output.c_str(), prg.size() - 2, kBasicStart,
         addr + 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tapetools::PrepareOutputs("basic2prg: ");
  return cli::Main("basic2prg", [&] { return Run(argc, argv); });
}
