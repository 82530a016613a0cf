// Writes a VOC file for tests outside C++ (the install tests): the header,
// one type-9 sound block of the given 8-bit samples and a terminator.
//   mkvoc OUT.VOC RATE SAMPLE...
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "files.h"
#include "voc.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("Usage: mkvoc OUT.VOC RATE SAMPLE...\n", stderr);
    return 1;
  }
  try {
    kit::Bytes samples;
    for (int i = 3; i < argc; ++i) {
      const int v = std::stoi(argv[i]);
      if (v < 0 || v > 255) throw std::out_of_range(std::string("sample ") + argv[i]);
      samples += static_cast<char>(v);
    }
    kit::WriteFile(argv[1], kit::VocHeader() + kit::Sound9(std::stoi(argv[2]), samples) +
                                kit::Terminator());
  } catch (const std::exception& e) {
    fprintf(stderr, "mkvoc: %s\n", e.what());
    return 1;
  }
  return 0;
}
