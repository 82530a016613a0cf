// The test kit: VOC fixtures, the TAP oracle, little-endian fields, files
// and fresh folders, running the executable and shell commands, the list of
// third-party VOC writers, converting in process under each kernel, the
// invariants of a run and the reset of the converter's module state. Used by every test, the fuzz
// target and the benchmark; it links no test framework (expect.h adapts its
// checks to GoogleTest).
#pragma once

#include "convert.h"
#include "files.h"
#include "invariants.h"
#include "le.h"
#include "run.h"
#include "state.h"
#include "tap.h"
#include "voc.h"
#include "writers.h"
