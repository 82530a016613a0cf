// The stream (stream.cpp): the samples that WalkVOC found, read and
// converted chunk by chunk, on one thread or several, with no block of the
// recording's size in memory.
//
//   ReadInput      the one place that decides how the run reads its input:
//                  loaded whole (LoadVOC) for the reference kernel, walked
//                  and streamed (WalkVOC) for every other; WriteTAP streams
//                  exactly when the walk left the stream open (StreamOpen)
//   BeginStream, StreamSamples, EndStream
//                  what WalkVOC calls as it walks
//   ConvertStream  the conversion, called by WriteTAP
//
// One or two threads read a mapping of the file, a window of a few MiB at
// a time; more threads (and one or two where the mapping fails or would
// cost more) read with pread into buffers of their own.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <vector>

// Reads `filename` the way the kernel in force asks for; LoadVOC's results.
int ReadInput(const char* filename);

// Whether WalkVOC left the input open for ConvertStream.
bool StreamOpen();

// For tests and benchmarks; 0, the default, lets the run decide.
extern int32_t scanthreads;  // threads converting
extern int32_t scanchunk;    // samples per chunk (bytes per read)

// How the threads read the file: chosen per run by ChooseReader (stream.cpp)
// unless a test or benchmark sets it; more than two threads always pread.
enum StreamReader {
  kReadAuto = 0,
  kReadPread,   // copies into a reused buffer
  kReadMapped,  // a window of the file mapped at a time, read where it lies
};
extern StreamReader scanreader;
const char* StreamReaderName(StreamReader r);

// What the last ConvertStream did, for tests and benchmarks.
struct StreamRun {
  int threads = 0;             // threads that converted, the caller's included
  StreamReader reader = kReadAuto;  // how they read
  int64_t writer_chunks = 0;   // chunks the writer converted itself (several threads)
  int64_t handed = 0;          // full buffers of data bytes the writer handed to be written (pread)
};
extern StreamRun streamrun;

// Called on the reading thread after each window of the mapping is made,
// with the window's number in the run from 0: a test's hold, to change the file at a
// known point of a mapped run. Null in a real run.
extern void (*streamwindowhook)(int64_t window);

// The windows of the mapping in force, one per thread that reads it, for
// the SIGBUS handler, which runs on the faulting thread itself: a fault
// inside a window can only be a page past the file's end, the file cut
// under the mapping. Set while a mapped run lives.
constexpr int kMaxStreamThreads = 64;
struct StreamWindow {
  volatile uintptr_t base = 0;     // the window's first byte, 0 when none
  volatile uintptr_t length = 0;
};
struct StreamMapState {
  StreamWindow windows[kMaxStreamThreads];
  uintptr_t page = 4096;
  volatile sig_atomic_t cut = 0;   // the handler has put zero pages over a cut
  struct sigaction before {};      // the action it replaced
};
extern StreamMapState streammap;

// Samples per chunk: the buffer and what is made of it stay in a core's
// second-level cache, and a write of the data is at least this long.
constexpr int32_t kStreamChunk = 256 << 10;

// Bytes of the file mapped at a time on one thread: mapped file pages count
// in the resident memory that getrusage reports, so the window stays a few
// MiB.
constexpr int64_t kMapWindow = int64_t{4} << 20;

// Where a window of the mapping begins: on a boundary of the page cache's
// largest folios. Where the cache holds the file in folios of 2 MiB, a
// window so placed (the kernel places a file's mapping of 2 MiB or more on
// the same boundary in memory) takes one fault and one page-table entry per
// folio; placed anywhere else, every 4 KiB page is mapped on its own, at
// about the cost of copying it. Two threads that read the mapping take
// chunks of this size, each one window.
constexpr int64_t kMapAlign = int64_t{2} << 20;

// The threads for a recording of `bytes`: scanthreads when set; otherwise
// one per processor the process may run on (its CPU affinity), but no more
// than one per kBytesPerThread, so that a small file stays on one thread:
// starting a thread and waking a processor cost more than a few MiB take;
// and no more than kAutoThreads: from about six on, the threads wait on
// memory, and more of them only add their buffers to the resident memory
// and the chance that one of them is held up by other work.
constexpr int64_t kBytesPerThread = int64_t{4} << 20;
constexpr int kAutoThreads = 8;
int ScanThreads(int64_t bytes);

// The input file as WalkVOC leaves it for the stream, -1 when there is none.
extern int ifh;

// Where a sound block's samples lie: file offset, and index in the
// recording of the first. A file is at most 2147483647 bytes.
struct StreamExtent {
  uint32_t at;
  int32_t from;
};

// A thread's working memory: a chunk's samples behind the one before them,
// and the starts of a block.
struct StreamWork {
  unsigned char* in = nullptr;
  int32_t* scratch = nullptr;
};

// What WalkVOC leaves for ConvertStream, and the calling thread's memory.
struct StreamState {
  std::vector<StreamExtent> extents;  // one per sound block with samples, in order
  int32_t samples = 0;                // noted so far
  struct stat st {};                  // the file as the walk opened it
  int32_t chunk = 0;                  // samples per chunk
  StreamWork first;                   // the calling thread's
  unsigned char* out = nullptr;       // data bytes gathered for the sink
};
extern StreamState stream;

// Called by WalkVOC: the stream set up for the file open as `fh`, which it
// takes over, with the buffer of one thread (false: no memory, fh closed);
// the samples of a sound block, `count` bytes at file offset `at` (false: no
// memory); and the stream put away, the file closed, when the walk refuses
// the file.
bool BeginStream(int fh);
bool StreamSamples(int64_t at, int32_t count);
void EndStream();

// Results of ConvertStream.
enum StreamResult {
  kStreamOk = 0,
  kStreamCannotWrite = 1,  // the sink's errno is in *err
  kStreamCannotRead = 2,   // the system reported an error reading the input (errno in *err)
  kStreamChanged = 3,      // the input is not as the walk found it: shorter, longer or rewritten
};

// Where the data bytes go, in order: 0, or an errno that stops the
// conversion. Called from one thread at a time.
typedef int (*DataSink)(const unsigned char* bytes, int32_t count);

// Converts the rawlen samples that WalkVOC found, from cur = 0, as the
// writer's loop does: sets cur and last as the loop leaves them, and gives
// the number of data bytes and the last of them (left as it is when there
// are none). Closes the input and puts the stream away, whatever the result.
// It needs no memory beyond what BeginStream took: where there is none for
// more threads, one thread does the work. A file cut while it is mapped is
// kStreamChanged, as one cut while it is read with pread.
StreamResult ConvertStream(DataSink sink, int32_t* bytes, int32_t* lastbyte, int* err);
