// The run: banner, command line, output name, loading, conversion, release.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "replace.h"
#include "sb.h"  // the card library travels with the program; the run calls none of it
#include "vordaxil.h"

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard output would otherwise be
  // the temporary file, and the messages would be written into the image.
  OpenStandardStreams();
  printf("\nVORDAXIL v0.02b\n");
  if (argc < 2) {
    printf("\nUsage: VORDAXIL FILE.VOC [OUTPUT.TAP]\n");
    return 1;
  }

  // Every argument is a file name, one starting with "-" or "/" included.
  for (n = 1; n < argc; ++n) {
    ++files;
    if (files == 1) finp = argv[n];
    if (files == 2) fout = argv[n];
    if (files == 3) Error("Too Many files on command line!");
  }
  if (files == 1) {
    fout = finp;
    ChangeFileExtension(fout, "TAP");
  }

  // The reference loads the whole recording; the fast path walks the blocks
  // and reads the samples as it converts them.
  int loaded;
  try {
    loaded = scankernel == kScanReference ? LoadVOC(finp.c_str()) : WalkVOC(finp.c_str());
  } catch (const std::bad_alloc&) {
    loaded = kLoadNoMemory;
  }
  switch (loaded) {
    case kLoadOk:
      break;
    case kLoadCannotOpen:
      Error("Input file not found!");
    case kLoadNoMemory:
      free(raw);
      raw = nullptr;
      Error("Not enough memory to load input file!");
    case kLoadNotRegular:
      Error("Input file " + finp + " is not a regular file!");
    case kLoadTooLarge:
      Error("Input file " + finp + " is larger than 2147483647 bytes!");
    case kLoadChanged:
      free(raw);
      raw = nullptr;
      Error("Input file " + finp + " changed while it was read!");
    case kLoadReadError:
      free(raw);
      raw = nullptr;
      Error("Cannot read input file " + finp + " (" + strerror(inperr) + ")!");
    default:
      free(raw);
      raw = nullptr;
      Error("Input file corrupt or in a wrong format!");
  }

  try {
    WriteTAP();
  } catch (const std::bad_alloc&) {
    // Outside the conversion (while the output is planned, say): a
    // temporary file already made is removed as the exception leaves the
    // writer; the conversion's own failure is reported by the writer.
    free(raw);
    raw = nullptr;
    Error("Not enough memory to convert input file!");
  }

  free(raw);
  raw = nullptr;
  return 0;
}
