// The run: banner, command line, output name, loading, conversion, release.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

#include "lowmemory.h"
#include "quotename.h"
#include "replace.h"
#include "sb.h"  // the card library travels with the program; the run calls none of it
#include "vordaxil.h"

namespace {

// The converter's lines for a failed allocation; the first stands for
// everything before the conversion, as the run is then about to load.
constexpr char kNoMemoryToLoad[] = "Not enough memory to load input file!";
constexpr char kNoMemoryToConvert[] = "Not enough memory to convert input file!";
constexpr char kNoMemoryToLoadLine[] = "\n-- Error: Not enough memory to load input file!\n";
constexpr char kNoMemoryToConvertLine[] = "\n-- Error: Not enough memory to convert input file!\n";

// Before the initialisers of the other files: a failed allocation anywhere
// is the converter's own line, on standard output as all its lines.
[[gnu::constructor(102)]] void SayNoMemoryAsTheConverter() {
  lowmemory::line = kNoMemoryToLoadLine;
  lowmemory::linefd = STDOUT_FILENO;
}

void Run(int argc, char** argv) {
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
    loaded = ReadInput(finp.c_str());
  } catch (const std::bad_alloc&) {
    loaded = kLoadNoMemory;
  }
  const std::string shown = QuoteName(finp);
  switch (loaded) {
    case kLoadOk:
      break;
    case kLoadCannotOpen:
      Error("Input file not found!");
    case kLoadNoMemory:
      free(raw);
      raw = nullptr;
      Error(kNoMemoryToLoad);
    case kLoadNotRegular:
      Error("Input file " + shown + " is not a regular file!");
    case kLoadTooLarge:
      Error("Input file " + shown + " is larger than 2147483647 bytes!");
    case kLoadChanged:
      free(raw);
      raw = nullptr;
      Error("Input file " + shown + " changed while it was read!");
    case kLoadReadError:
      free(raw);
      raw = nullptr;
      Error("Cannot read input file " + shown + " (" + strerror(inperr) + ")!");
    default:
      free(raw);
      raw = nullptr;
      Error("Input file corrupt or in a wrong format!");
  }

  lowmemory::line = kNoMemoryToConvertLine;
  try {
    WriteTAP();
  } catch (const std::bad_alloc&) {
    // Outside the conversion (while the output is planned, say): a
    // temporary file already made is removed as the exception leaves the
    // writer; the conversion's own failure is reported by the writer.
    free(raw);
    raw = nullptr;
    Error(kNoMemoryToConvert);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard output would otherwise be
  // the temporary file, and the messages would be written into the image.
  OpenStandardStreams();
  printf("\nVORDAXIL v0.02b\n");
  if (argc < 2) {
    printf("\nUsage: VORDAXIL FILE.VOC [OUTPUT.TAP]\n");
    return 1;
  }
  // From here a failed allocation throws std::bad_alloc, and each stage
  // says it in its own words; one in the texts of a message too.
  lowmemory::TakeReserve();
  try {
    Run(argc, argv);
  } catch (const std::bad_alloc&) {
    free(raw);
    raw = nullptr;
    Error(lowmemory::line == kNoMemoryToConvertLine ? kNoMemoryToConvert : kNoMemoryToLoad);
  }
  free(raw);
  raw = nullptr;
  return 0;
}
