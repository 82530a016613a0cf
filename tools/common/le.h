// The little-endian helpers (littleendian.h) under the names the tape tools
// call them by, tapetools::GetLE and tapetools::PutLE.
#pragma once

#include "littleendian.h"

namespace tapetools {

using ::GetLE;
using ::PutLE;

}  // namespace tapetools
