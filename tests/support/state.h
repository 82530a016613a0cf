// The converter's module state (src/vordaxil.h), as the procedures find it
// when the program starts.
#pragma once

namespace kit {

// Frees `raw` and puts every module variable of every converter file back to
// its value at program start, so that each in-process test or fuzz input
// runs as a run of its own. Open handles are forgotten, not closed.
void ResetConverterState();

}  // namespace kit
