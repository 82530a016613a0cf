#include "state.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "replace.h"
#include "vordaxil.h"

namespace kit {

// Every variable that the converter's headers declare (vordaxil.h,
// replace.h), with its start value from the file that defines it; kit_tests
// checks that none is missing here.
void ResetConverterState() {
  // utilities.cpp
  files = 0;
  n = 0;
  finp.clear();
  fout.clear();
  ftmp.clear();
  errstr.clear();
  // voc.cpp
  free(raw);
  raw = nullptr;
  rawlen = 0;
  rate = 0;
  silence = 0;
  inpdev = 0;
  inpino = 0;
  inperr = 0;
  walk = VocWalk{};
  // pulse.cpp
  cur = 0;
  last = 0;
  // pulsetable.cpp
  memset(pulseunits, 0, sizeof pulseunits);
  // tapwriter.cpp (tapbuf is constant)
  memset(buf, 0, sizeof buf);
  bufpos = 0;
  wlen = 0;
  len = 0;
  tfh = -1;
  // replace.cpp: the live temporary files are forgotten, as handles are
  memset(livetemps, 0, sizeof livetemps);
  signalprefix = "\n-- Error: ";
  signalout = STDOUT_FILENO;
  signalend = "!\n";
  renamecall = renameat2;
  // the fast paths (wavescan.cpp, stream.cpp)
  scankernel = WidestScanKernel();
  scanthreads = 0;
  scanchunk = 0;
  scanreader = kReadAuto;
  streamwindowhook = nullptr;
  streamrun = StreamRun{};
  streammap = StreamMapState{};
  // stream.cpp: the input is forgotten, the memory released
  ifh = -1;
  EndStream();
  stream = StreamState{};
}

}  // namespace kit
