// The converter's reference path as a program of its own, for the tests that
// run it under the fault library: LoadVOC, which reads the whole recording
// into raw, then the writer's loop over GetPulse and PulseLen. It prints
// what the converter prints; a load that fails ends with one line
// "-- Load: RESULT ERRNO-NAME" (0 for no errno) and status 2.
//   reference IN.VOC OUT.TAP
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "replace.h"
#include "vordaxil.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage: reference IN.VOC OUT.TAP\n");
    return 64;
  }
  OpenStandardStreams();
  SelectScanKernel(kScanReference);
  finp = argv[1];
  fout = argv[2];
  const int loaded = LoadVOC(finp.c_str());
  if (loaded != kLoadOk) {
    printf("\n-- Load: %d %s\n", loaded, inperr != 0 ? strerrorname_np(inperr) : "0");
    free(raw);
    return 2;
  }
  WriteTAP();
  free(raw);
  raw = nullptr;
  return 0;
}
