// The reader's side of the regions (regions.cpp): sound blocks whose samples
// are read after the block walk, on several threads.
#pragma once

#include <cstdint>

#include <sys/types.h>

// Before the walk of a file of `flen` bytes: whether blocks will be left
// for later at all (not with the reference kernel, nor where the file gets
// one thread and no region size is set), and an empty list.
void BeginLoad(int64_t flen);

// The walk reaches `count` samples at file offset `at`, which belong at
// raw[to]: true when they are left to ReadLeftBlocks, and the walk passes
// over them; false when the walk reads them itself. Only blocks of at least
// 64 KiB (or of a region, where that is set smaller) are left, so that the
// list stays small: at most one entry per 64 KiB of the file.
bool LeaveBlock(off_t at, int32_t to, int32_t count);

// Reads every block left, each in pieces that the threads share, and counts
// the starts of half-waves in each piece as it is read. 0, or the errno of
// the first read that failed; EIO when the file ended before a block's
// samples, which means it shrank while it was read.
int ReadLeftBlocks(int fh);

// Once the loading is complete with `samples` in raw: keeps the pieces'
// counts for the writer's conversion of this recording, which checks them.
void KeepCounts(int32_t samples);
