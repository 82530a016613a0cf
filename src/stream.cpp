// The stream: the samples of the sound blocks that WalkVOC found, read in
// chunks into one reused buffer and converted while they are in the cache.
// No block of the recording's size is ever allocated; what the run holds is
// a chunk's buffer and what is made of it per thread, and the list of where
// the sound blocks' samples lie in the file.
//
// One thread reads chunk after chunk and converts each with the kernel of
// its instruction set, the pairing of half-waves and the wave in progress
// carried over each chunk's edge as they are over a block's. It reads the
// samples where they lie in a mapping of the file, a window of kMapWindow
// bytes at a time, each unmapped before the next is made, so that the
// resident memory stays small; the windows and the chunks begin on the
// file's boundaries of kMapAlign, where the page cache's largest folios
// begin, and a chunk ends where its sound block does. Two threads read the
// mapping too, a window of kMapAlign each, their chunks one such window.
// Where the file cannot be mapped, or a window in its middle shows that
// the page cache holds it in small pieces (a fault for every few pages
// costs more than the copy), and on more threads (whose unmappings would
// each stop all the others to flush their TLBs) the samples are read with
// pread. A file cut under the mapping raises SIGBUS on the first page past
// its new end: a handler of the mapping's own puts zero pages over the rest
// of the faulting thread's window, notes the cut, and the run ends with the
// file's change.
//
// Several threads each take the next chunk, read it (with the sample before
// it, whose class says whether the chunk's first sample starts a half-wave)
// and convert it for the pairing it takes: the waves that begin at its
// first, third, fifth ... start, or those that begin at its second,
// fourth ... start. Which of the two needs no count of the half-waves
// before it: they start at the recording's first sample and at each change
// of class after it, so their number is odd exactly where the class of the
// sample before the chunk is that of the first sample. The calling thread
// also writes: it takes the chunks in order, keeps the count of half-waves
// so far, and with it forms the wave across each edge from the last starts
// before it and the first in it. A chunk thus never waits for the chunks
// before it to be converted; only the writing is in order, and the writer
// converts a chunk itself whenever the next one is not done yet.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "replace.h"  // CreateWorkerThread
#include "stream.h"
#include "vordaxil.h"
#include "wavescan.h"

int32_t scanthreads = 0;
int32_t scanchunk = 0;
StreamReader scanreader = kReadAuto;
StreamRun streamrun;
void (*streamwindowhook)(int64_t window) = nullptr;
StreamMapState streammap;
int ifh = -1;
StreamState stream;

namespace {

constexpr int kMaxThreads = kMaxStreamThreads;
static_assert(kAutoThreads <= kMaxThreads);
constexpr size_t kThreadStack = size_t{256} << 10;  // whatever the process's stack limit says
constexpr int32_t kWriteMin = 256 << 10;            // data bytes gathered before a write
// Chunks converted or being converted that may wait for the writer: with
// fewer, the workers find the ring full while the writer joins or writes,
// and the writer ends up converting late chunks itself. A slot holds the
// most data bytes a chunk can give (one per two of its samples), but only
// the pages its waves fill are touched: a few per chunk of a real tape.
constexpr int kSlotsPerThread = 4;
constexpr int kSlotsBeyondThreads = 4;
// With the mapping, a chunk is a window of kMapAlign, and its slot's pages
// and window count in the resident memory: fewer slots.
constexpr int kMappedSlotsPerThread = 2;
constexpr int kMappedSlotsBeyondThreads = 2;
// Threads that read the mapping at most: each keeps a window of kMapAlign
// mapped, which counts in the resident memory, and each unmapping stops the
// threads on other processors to flush their TLBs (on a virtual machine an
// exit for each). More threads read with pread.
constexpr int kMapThreads = 2;
// Where the threads read with pread, the writer hands each full buffer of
// data bytes to whichever worker is free to write it and gathers on in
// another, up to this many waiting or being written: writing the TAP is
// about as much work as joining every chunk, and on the writer alone it
// held up six threads and more. (Mapped, the run keeps one buffer: the
// windows take the resident memory.)
constexpr int kHandedBuffers = 3;
// How long a worker that finds nothing to do watches for work before it
// sleeps: a sleeping thread is woken in a few microseconds on a machine
// of its own, but a virtual processor that halted may take a hundred or
// more to run again, while a chunk takes about twenty.
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(50);

bool Allocate(StreamWork& w, int32_t chunk) {
  w.in = static_cast<unsigned char*>(malloc((size_t)chunk + 1));
  w.scratch = static_cast<int32_t*>(malloc(sizeof(int32_t) * kScanScratch));
  return w.in != nullptr && w.scratch != nullptr;
}

void Release(StreamWork& w) {
  free(w.in);
  free(w.scratch);
  w = StreamWork();
}

int ProcessorsAllowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? (int)std::min<long>(online, kMaxThreads) : 1;
}

// The sound block that holds sample `from` of the recording, and the index
// of the first sample behind it.
size_t ExtentOf(int32_t from) {
  const std::vector<StreamExtent>& x = stream.extents;
  return (size_t)(std::upper_bound(x.begin(), x.end(), from,
                                   [](int32_t v, const StreamExtent& b) { return v < b.from; }) -
                  x.begin()) -
         1;
}

int32_t ExtentEnd(size_t e) {
  return e + 1 < stream.extents.size() ? stream.extents[e + 1].from : stream.samples;
}

// Where sample `s` of the recording lies in the file.
off_t OffsetOf(int32_t s) {
  const StreamExtent& x = stream.extents[ExtentOf(s)];
  return (off_t)x.at + (s - x.from);
}

// Reads the recording's samples [from, to) into dst, across as many sound
// blocks as they span.
StreamResult ReadSamples(int32_t from, int32_t to, unsigned char* dst, int* err) {
  const std::vector<StreamExtent>& x = stream.extents;
  size_t e = ExtentOf(from);
  while (from < to) {
    const int32_t count = std::min(to, ExtentEnd(e)) - from;
    const off_t at = (off_t)x[e].at + (from - x[e].from);
    for (int32_t got = 0; got < count;) {
      const ssize_t r = pread(ifh, dst + got, (size_t)(count - got), at + got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *err = errno;
        return kStreamCannotRead;
      }
      if (r == 0) return kStreamChanged;  // the file is shorter than the walk found it
      got += (int32_t)r;
    }
    dst += count;
    from += count;
    ++e;
  }
  return kStreamOk;
}

// Whether the file is still as the walk found it, now that every sample has
// been read: a write that left its length alone still moves its change time.
StreamResult CheckUnchanged(int* err) {
  struct stat now;
  if (fstat(ifh, &now) != 0) {
    *err = errno;
    return kStreamCannotRead;
  }
  return SameVersion(stream.st, now) ? kStreamOk : kStreamChanged;
}

// The data bytes on their way to the sink, in writes of kWriteMin or more.
class Output {
 public:
  Output(DataSink sink, unsigned char* buffer) : sink_(sink), buf_(buffer) {}

  // Another buffer to gather in, taken while nothing waits in the one
  // before, or once those bytes are sealed.
  void Rebuffer(unsigned char* buffer) { buf_ = buffer; }
  unsigned char* End() { return buf_ + used_; }
  void Added(int32_t n) { used_ += n; }
  void Add(const unsigned char* p, int32_t n) {
    memcpy(buf_ + used_, p, (size_t)n);
    used_ += n;
  }
  // 0, or the sink's errno.
  int Flush(bool last) {
    if (used_ == 0 || (!last && used_ < kWriteMin)) return 0;
    int32_t n;
    unsigned char* const b = Seal(&n);
    return sink_(b, n);
  }
  // Whether a write is due.
  bool Full() const { return used_ >= kWriteMin; }
  // The bytes gathered, counted as written: the caller has them written,
  // in this order, and gathers on in another buffer (Rebuffer).
  unsigned char* Seal(int32_t* n) {
    lastbyte_ = buf_[used_ - 1];
    bytes_ += used_;
    *n = used_;
    used_ = 0;
    return buf_;
  }
  DataSink sink() const { return sink_; }
  int64_t bytes() const { return bytes_; }
  int32_t lastbyte() const { return lastbyte_; }

 private:
  DataSink sink_;
  unsigned char* buf_;
  int32_t used_ = 0;
  int64_t bytes_ = 0;
  int32_t lastbyte_ = -1;
};

// Where the run ended, as the writer's loop leaves it.
struct Ending {
  int64_t starts = 0;
  int32_t laststart = 0;
};

void LeaveState(const Ending& end, const Output& out, int32_t* bytes, int32_t* lastbyte) {
  // After an even number of half-waves the loop's last GetPulse measured
  // the last one; after an odd number the last wave has a first half only,
  // and its second GetPulse found nothing at the end.
  if (end.starts > 0) last = (end.starts & 1) ? stream.samples : end.laststart;
  cur = stream.samples;
  *bytes = (int32_t)out.bytes();
  if (out.lastbyte() >= 0) *lastbyte = out.lastbyte();
}

// ---- The mapping ----------------------------------------------------------

// Small and async-signal-safe: it maps, stores and returns. A fault outside
// every window is not the mapping's: the action there was before takes it,
// or the default one, which ends the process as the access is retried.
void OnMappedFault(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (const StreamWindow& w : streammap.windows) {
    const uintptr_t base = w.base;
    const uintptr_t size = w.length;
    if (base == 0 || at < base || at >= base + size) continue;
    // Zero pages over the rest of the window: the scan reads on, and the
    // run reports the change once the chunk is done.
    const uintptr_t page = at & ~(streammap.page - 1);
    if (mmap(reinterpret_cast<void*>(page), base + size - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
             -1, 0) != MAP_FAILED) {
      streammap.cut = 1;
      return;
    }
    break;
  }
  const struct sigaction& before = streammap.before;
  if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
    before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
  } else {
    signal(SIGBUS, SIG_DFL);
  }
}

// Windows made so far in the run, by every thread.
std::atomic<int64_t> windowsmade{0};

// The SIGBUS handler of the mapping, in force while the run's windows live.
class MapGuard {
 public:
  MapGuard() {
    streammap = StreamMapState();
    windowsmade = 0;
    streammap.page = (uintptr_t)sysconf(_SC_PAGESIZE);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnMappedFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    installed_ = sigaction(SIGBUS, &sa, &streammap.before) == 0;
  }
  ~MapGuard() {
    if (installed_) sigaction(SIGBUS, &streammap.before, nullptr);
  }
  MapGuard(const MapGuard&) = delete;
  MapGuard& operator=(const MapGuard&) = delete;

  bool installed() const { return installed_; }
  static bool Cut() { return streammap.cut != 0; }

 private:
  bool installed_ = false;
};

// One thread's window of the file, `size` bytes long (kMapWindow on one
// thread, kMapAlign on each of several), registered as window `index` of
// streammap for the handler, which a MapGuard must have put in force for
// as long as the window lives.
class Window {
 public:
  Window() = default;
  ~Window() { Unmap(); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void Use(int index, off_t size) {
    Unmap();
    index_ = index;
    size_ = size;
  }
  void Release() { Unmap(); }

  // The file's bytes [at, at + count), mapped; null where the window cannot
  // be mapped. The window begins on the boundary of kMapAlign at or before
  // `at` and ends at the file's end at most, so a window past it is never
  // made.
  const unsigned char* At(off_t at, int32_t count) {
    if (base_ != nullptr && at >= from_ && at + count <= from_ + (off_t)len_) return base_ + (at - from_);
    Unmap();
    const off_t page = (off_t)streammap.page;
    from_ = at / kMapAlign * kMapAlign;
    const off_t room = ((off_t)stream.st.st_size - from_ + page - 1) / page * page;
    len_ = (size_t)std::max<off_t>(std::min<off_t>(size_, room), (at + count - from_ + page - 1) / page * page);
    const int64_t made = windowsmade.fetch_add(1, std::memory_order_relaxed);
    void* p = mmap(nullptr, len_, PROT_READ, MAP_SHARED, ifh, from_);
    if (p == MAP_FAILED) return nullptr;
    base_ = static_cast<unsigned char*>(p);
    StreamWindow& w = streammap.windows[index_];
    w.length = len_;
    w.base = reinterpret_cast<uintptr_t>(base_);
    if (streamwindowhook != nullptr) streamwindowhook(made);
    return base_ + (at - from_);
  }

  size_t length() const { return len_; }
  off_t from() const { return from_; }

  // Maps every page of the window, as a scan over it would.
  void Touch() const {
    for (size_t at = 0; at < len_; at += streammap.page) (void)*static_cast<volatile const unsigned char*>(base_ + at);
  }

 private:
  void Unmap() {
    if (base_ == nullptr) return;
    streammap.windows[index_].base = 0;
    munmap(base_, len_);
    base_ = nullptr;
  }

  int index_ = 0;
  off_t size_ = kMapWindow;
  unsigned char* base_ = nullptr;
  off_t from_ = 0;
  size_t len_ = 0;
};

// ---- One thread ------------------------------------------------------------

StreamResult ConvertOnOneThread(const UnitTable& table, Window* map, Output& out, Ending& end, int* err) {
  const int32_t total = stream.samples, chunk = stream.chunk;
  Pairing p;
  for (int32_t a = 0; a < total;) {
    int32_t count = std::min(chunk, total - a);
    // From the mapping where it holds the chunk, else copied.
    const unsigned char* in = nullptr;
    if (map != nullptr) {
      // A chunk ends where a window may begin, so that each window is made
      // once and the next one follows it, and where its sound block ends,
      // so that it is read where it lies.
      const size_t e = ExtentOf(a);
      const off_t at = (off_t)stream.extents[e].at + (a - stream.extents[e].from);
      count = (int32_t)std::min<off_t>({(off_t)count, kMapAlign - at % kMapAlign, (off_t)(ExtentEnd(e) - a)});
      in = map->At(at, count);
    }
    if (in == nullptr) {
      if (StreamResult r = ReadSamples(a, a + count, stream.first.in, err)) return r;
      in = stream.first.in;
    }
    if (a == 0) p.high = ~(unsigned)in[0] >> 7 & 1;
    // The kernel counts from the chunk's first sample: the starts pending
    // from the chunks before lie before it.
    for (int32_t k = 0; k < p.npending; ++k) p.pending[k] -= a;
    const int64_t before = p.starts;
    out.Added(Convert(in, 0, count, &p, out.End(), &table, stream.first.scratch));
    if (MapGuard::Cut()) return kStreamChanged;
    for (int32_t k = 0; k < p.npending; ++k) p.pending[k] += a;
    if (p.starts > before) p.laststart += a;
    a += count;
    if (int e = out.Flush(false)) {
      *err = e;
      return kStreamCannotWrite;
    }
  }
  out.Added(FinishConvert(&p, total, total, out.End(), &table));
  end.starts = p.starts;
  end.laststart = p.laststart;
  return kStreamOk;
}

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// How the run's file is read: the mapping, unless a test or benchmark says
// otherwise, the file is not a regular one, the handler or the window
// cannot be made, or mapping a window cost more per byte than kMapMargin of
// reading a chunk with pread. A window's pages are mapped as the scan first
// touches them, a fault for each of the page cache's folios (or for a few
// pages where they are small), and how many depends on how the cache holds
// the file: where it is in small pieces, or the faults are dear on this
// machine, the copy costs less. The margin is the scan's own cost on a
// mapping, whose pages come from memory where a copy's are in the cache:
// a window cost 0.2 to 0.3 of the copy per byte here where the cache held
// the file in folios of 2 MiB, and 1.5 to 2.5 where it held it in small
// ones, on which the whole run was faster with the copy. Both are timed in
// the middle of the recording: a file's first MiB, read ahead in small
// steps when it is first read, are often held in smaller folios than the
// rest. The first chunk is read first, which faults in the buffer; one
// that cannot be read is left to pread, which says why.
StreamReader ChooseReader(const MapGuard& guard, Window& map) {
  if (scanreader == kReadPread || !S_ISREG(stream.st.st_mode) || !guard.installed()) return kReadPread;
  int err = 0;
  bool copied = ReadSamples(0, std::min(stream.chunk, ExtentEnd(0)), stream.first.in, &err) == kStreamOk;
  // The window that holds the recording's middle sample, from its boundary
  // of kMapAlign on, and a chunk from there.
  const size_t e = ExtentOf(stream.samples / 2);
  const StreamExtent& x = stream.extents[e];
  const off_t middle = (off_t)x.at + (stream.samples / 2 - x.from);
  const int32_t probe = x.from + (int32_t)(std::max<off_t>(x.at, middle / kMapAlign * kMapAlign) - (off_t)x.at);
  const int32_t count = std::min(stream.chunk, ExtentEnd(e) - probe);
  const double t0 = Now();
  if (copied) copied = ReadSamples(probe, probe + count, stream.first.in, &err) == kStreamOk;
  const double t1 = Now();
  if (!copied || map.At(OffsetOf(probe), count) == nullptr) return kReadPread;
  map.Touch();
  const double t2 = Now();
  if (scanreader == kReadMapped) return kReadMapped;
  constexpr double kMapMargin = 0.5;
  if ((t2 - t1) / (double)map.length() <= kMapMargin * (t1 - t0) / (double)count) return kReadMapped;
  map.Release();
  return kReadPread;
}

// ---- Several threads -------------------------------------------------------

enum class SlotState { kFree, kWorking, kDone };

// A chunk converted, or being converted, for the writer.
struct Slot {
  unsigned char* out = nullptr;  // the waves of the pairing the chunk takes
  ChunkWaves waves;
  SlotState state = SlotState::kFree;
  int64_t chunk = -1;
};

// The chunks go through a bounded ring of slots with claim and commit
// counters, committed in order by the caller: a worker claims chunk
// claimed_ into slot claimed_ % Slots(), converts it outside the lock and
// marks it done; the calling thread commits (joins and writes) chunk
// written_ from its slot. Invariant, under the lock: written_ <= claimed_
// <= written_ + Slots(), and the slot of every chunk in [written_,
// claimed_) holds that chunk, working or done. So the chunk the writer
// wants next is always claimed already, or claimable by the writer itself:
// the writer never waits; where its chunk is still being converted (its
// thread may have lost its processor), it converts it again itself.
// Where the threads read with pread, the full buffers of data bytes go
// through a second queue, written in order, one at a time, by whichever
// worker is free (or by the writer, where it has no buffer left to gather
// in: the one wait it may have, on a write in progress).
class Threaded {
 public:
  // `first`, where the calling thread reads the mapping, or null where the
  // threads read with pread.
  Threaded(const UnitTable& table, int threads, Window* first)
      : table_(table), threads_(threads), first_(first) {}
  ~Threaded() {
    delete[] windows_;
    free(block_);
  }
  Threaded(const Threaded&) = delete;
  Threaded& operator=(const Threaded&) = delete;

  // The memory for as many threads as it gives, at least two, in one block:
  // one to map and one to unmap, whose pages the threads then share. False
  // when there is not even that. Threads that read the mapping take chunks
  // of kMapAlign, each one window, placed so that their edges fall on the
  // file's boundaries of kMapAlign (where the samples lie in one block);
  // the chunk's buffers, which only a chunk that spans two sound blocks
  // fills, are the chunk's size, and the writer's gathering buffer holds
  // one such chunk's bytes beyond a write.
  bool Prepare(Output& out) {
    chunk_ = stream.chunk;
    if (first_ != nullptr && scanchunk <= 0) {
      chunk_ = (int32_t)kMapAlign;
      try {
        CutAtWindows();
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    const bool own = chunk_ != stream.chunk;  // the calling thread's buffers too
    auto round = [](size_t n) { return (n + 63) / 64 * 64; };
    const size_t half = round((size_t)chunk_ / 2 + 1), in = round((size_t)chunk_ + 1);
    const size_t scratch = round(sizeof(int32_t) * kScanScratch);
    const size_t gather = own ? round((size_t)kWriteMin + (size_t)chunk_ / 2 + 4) : 0;
    // The same size as the stream's own buffer (BeginStream).
    const int handed = first_ == nullptr ? kHandedBuffers : 0;
    const size_t buffer = round((size_t)kWriteMin + (size_t)chunk_ / 2 + 4);
    const int per = first_ != nullptr ? kMappedSlotsPerThread : kSlotsPerThread;
    const int beyond = first_ != nullptr ? kMappedSlotsBeyondThreads : kSlotsBeyondThreads;
    auto slots = [per, beyond](int t) { return (size_t)(t * per + beyond); };
    int t = threads_;
    for (; t >= 2 && block_ == nullptr; --t)
      block_ = static_cast<unsigned char*>(
          malloc((size_t)(own ? t : t - 1) * (in + scratch) + (slots(t) + 1) * half + gather + handed * buffer));
    if (block_ == nullptr) return false;
    threads_ = t + 1;
    try {
      work_.reserve((size_t)threads_);
      slots_.resize(slots(threads_));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (first_ != nullptr) {
      windows_ = new (std::nothrow) Window[(size_t)threads_];
      if (windows_ == nullptr) return false;
      for (int i = 1; i < threads_; ++i) windows_[i].Use(i, kMapAlign);
    }
    unsigned char* p = block_;
    auto take = [&p](size_t n) {
      unsigned char* q = p;
      p += n;
      return q;
    };
    for (int i = 0; i < threads_; ++i) {
      StreamWork w = stream.first;
      if (i > 0 || own) {
        w.in = take(in);
        w.scratch = reinterpret_cast<int32_t*>(take(scratch));
      }
      work_.push_back(w);
    }
    for (Slot& s : slots_) s.out = take(half);
    spare_.out = take(half);
    if (own) out.Rebuffer(take(gather));
    for (int i = 0; i < handed; ++i) spares_[sparecount_++] = take(buffer);
    return true;
  }

  StreamResult Run(Output& out, Ending& end, int* err) {
    chunks_ = Chunks();
    sink_ = out.sink();
    unsigned char sample;
    if (StreamResult r = ReadSamples(0, 1, &sample, err)) return r;
    first_high_ = sample >> 7;
    std::vector<pthread_t> made;
    std::vector<Worker> workers;
    try {
      made.reserve((size_t)threads_);
      workers.reserve((size_t)threads_);
    } catch (const std::bad_alloc&) {
      threads_ = 1;  // the calling thread alone works through the chunks
    }
    // A new thread starts on the processor of the thread that made it, and
    // the two then share it until the scheduler moves one, which on a
    // virtual machine may take longer than the whole conversion. So each
    // starts on a processor of its own, taken in turn from those allowed
    // (this thread's last), and then widens to all of them again: pinned
    // for good, a thread whose processor other work takes would hold up
    // the writer.
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      const int here = sched_getcpu();
      try {
        for (int c = 0; c < CPU_SETSIZE; ++c)
          if (CPU_ISSET(c, &allowed) && c != here) cpus.push_back(c);
        if (here >= 0 && CPU_ISSET(here, &allowed)) cpus.push_back(here);
      } catch (const std::bad_alloc&) {
        cpus.clear();  // the threads start where the scheduler puts them
      }
    }
    allowed_ = cpus.empty() ? nullptr : &allowed;
    for (int i = 1; i < threads_; ++i) {
      workers.push_back({this, i});
      pthread_attr_t attr;
      if (pthread_attr_init(&attr) != 0) break;
      pthread_attr_setstacksize(&attr, kThreadStack);
      if (!cpus.empty()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[(size_t)(i - 1) % cpus.size()], &one);
        pthread_attr_setaffinity_np(&attr, sizeof one, &one);
      }
      pthread_t t;
      // Started with the signals that end the run blocked: the cleanup
      // handler runs on the calling thread, which has its stack.
      const int ok = CreateWorkerThread(&t, &attr, &Threaded::Start, &workers.back());
      pthread_attr_destroy(&attr);
      if (ok != 0) break;  // no more threads: those made and this one share the chunks
      made.push_back(t);
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      go_ = true;
      Changed();
    }
    more_.notify_all();
    Write(out);
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
      Changed();
    }
    more_.notify_all();
    for (pthread_t t : made) pthread_join(t, nullptr);
    streamrun.threads = (int)made.size() + 1;
    streamrun.writer_chunks = ownchunks_;
    streamrun.handed = handedtotal_;
    if (failure_ != kStreamOk) {
      *err = failerr_;
      return failure_;
    }
    out.Added(Finish(out.End()));
    end.starts = starts_;
    end.laststart = tail_[1];
    return kStreamOk;
  }

 private:
  struct Worker {
    Threaded* self;
    int index;
  };

  static void* Start(void* arg) {
    Worker* w = static_cast<Worker*>(arg);
    if (w->self->allowed_ != nullptr) sched_setaffinity(0, sizeof *w->self->allowed_, w->self->allowed_);
    w->self->Take(w->index);
    return nullptr;
  }

  int64_t Slots() const { return (int64_t)slots_.size(); }

  void Fail(StreamResult r, int err) {
    if (failure_ == kStreamOk) {
      failure_ = r;
      failerr_ = err;
    }
  }

  // The chunks of threads that read the mapping: a chunk ends on each of
  // the file's boundaries of kMapAlign and at the end of each sound block,
  // so that it lies in one block and one window of kMapAlign.
  void CutAtWindows() {
    for (size_t e = 0; e < stream.extents.size(); ++e) {
      const StreamExtent& x = stream.extents[e];
      cuts_.push_back(x.from);
      const off_t end = (off_t)x.at + (ExtentEnd(e) - x.from);
      for (off_t at = ((off_t)x.at / kMapAlign + 1) * kMapAlign; at < end; at += kMapAlign)
        cuts_.push_back((int32_t)(x.from + (at - (off_t)x.at)));
    }
    cuts_.push_back(stream.samples);
  }

  int64_t Chunks() const {
    return cuts_.empty() ? ((int64_t)stream.samples + chunk_ - 1) / chunk_ : (int64_t)cuts_.size() - 1;
  }
  // Chunk k's first sample, and the one behind its last.
  int32_t From(int64_t k) const { return cuts_.empty() ? (int32_t)(k * chunk_) : cuts_[(size_t)k]; }
  int32_t To(int64_t k) const {
    return cuts_.empty() ? (int32_t)std::min<int64_t>(stream.samples, (k + 1) * chunk_) : cuts_[(size_t)k + 1];
  }

  // Window of thread `worker`, null where the threads read with pread.
  Window* WindowOf(int worker) const {
    if (first_ == nullptr) return nullptr;
    return worker == 0 ? first_ : &windows_[worker];
  }

  // Reads chunk k with the sample before it and converts it for its
  // pairing into s: from the mapping where the chunk lies in one sound
  // block and the window can be made, else copied. The sample before, which
  // lies a few bytes before the chunk in the file whether in the same block
  // or not, is read from the window where the window holds it.
  StreamResult ConvertAt(int64_t k, int worker, Slot& s, int* err) {
    const StreamWork& w = work_[(size_t)worker];
    const int32_t a = From(k), n = To(k) - a;
    const int32_t before = a == 0 ? 0 : a - 1;  // the sample that gives the class before the chunk
    const unsigned char* first = nullptr;       // the chunk's first sample
    uint32_t high = 0;
    Window* win = WindowOf(worker);
    off_t at = 0;
    if (win != nullptr && a + n <= ExtentEnd(ExtentOf(a))) {
      at = OffsetOf(a);
      first = win->At(at, n);
    }
    if (first == nullptr) {
      if (StreamResult r = ReadSamples(before, a + n, w.in, err)) return r;
      first = w.in + (a - before);
      high = a == 0 ? ~(unsigned)w.in[0] >> 7 & 1 : w.in[0] >> 7;
    } else if (a == 0) {
      high = ~(unsigned)first[0] >> 7 & 1;
    } else if (const off_t b = OffsetOf(before); b >= win->from()) {
      high = first[b - at] >> 7;
    } else {
      unsigned char sample;
      if (StreamResult r = ReadSamples(before, a, &sample, err)) return r;
      high = sample >> 7;
    }
    // The waves of the pairing the chunk takes: the starts before it are
    // the first sample and each change of class after it, as many as the
    // classes of the first sample and of the one before the chunk say:
    // odd where the two are alike, and the chunk's waves then begin at its
    // second start.
    const int pairing = a > 0 && high == first_high_ ? 1 : 0;
    unsigned char* const out[2] = {pairing == 0 ? s.out : nullptr, pairing == 1 ? s.out : nullptr};
    ConvertChunk(first, n, high, out, &table_, w.scratch, &s.waves);
    if (MapGuard::Cut()) return kStreamChanged;
    return kStreamOk;
  }

  // Claims the next chunk, converts it into its slot and marks it done; with
  // the lock held on entry and on return. A chunk that the writer has taken
  // meanwhile, having converted it itself, frees its slot instead.
  void ConvertNext(std::unique_lock<std::mutex>& lock, int worker) {
    const int64_t k = claimed_++;
    Slot& s = slots_[(size_t)(k % Slots())];
    s.state = SlotState::kWorking;
    s.chunk = k;
    lock.unlock();
    int err = 0;
    const StreamResult r = ConvertAt(k, worker, s, &err);
    lock.lock();
    if (r != kStreamOk) Fail(r, err);
    if (k < written_) {
      s.state = SlotState::kFree;
      Changed();
      more_.notify_one();
    } else {
      s.state = SlotState::kDone;
    }
  }

  bool CanClaim() const {
    return claimed_ < chunks_ && claimed_ < written_ + Slots() &&
           slots_[(size_t)(claimed_ % Slots())].state == SlotState::kFree;
  }

  bool CanWrite() const { return !writing_ && handedcount_ > 0; }

  // Writes the oldest handed buffer and takes it back for gathering; with
  // the lock held on entry and on return, and CanWrite() true.
  void WriteHanded(std::unique_lock<std::mutex>& lock) {
    const Handed h = handed_[handedfrom_];
    writing_ = true;
    lock.unlock();
    const int err = sink_(h.bytes, h.count);
    lock.lock();
    writing_ = false;
    handedfrom_ = (handedfrom_ + 1) % kHandedBuffers;
    --handedcount_;
    spares_[sparecount_++] = h.bytes;
    if (err != 0) Fail(kStreamCannotWrite, err);
    Changed();
    more_.notify_all();  // the workers, on a failure
    wrote_.notify_one();
  }

  // What a worker or the writer waits for has changed; with the lock held.
  void Changed() { epoch_.fetch_add(1, std::memory_order_release); }

  // A worker's life: chunks and handed buffers until there are none left,
  // or a failure.
  void Take(int worker) {
    std::unique_lock<std::mutex> lock(m_);
    auto ready = [this] {
      return stop_ || (go_ && (failure_ != kStreamOk || claimed_ >= chunks_ || CanClaim() || CanWrite()));
    };
    for (;;) {
      if (!ready()) {
        // Watched for a while before sleeping: see kWatchBeforeSleep.
        const uint64_t seen = epoch_.load(std::memory_order_relaxed);
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
        for (int i = 1; epoch_.load(std::memory_order_acquire) == seen; ++i) {
          Pause();
          if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
        lock.lock();
        more_.wait(lock, ready);
      }
      if (stop_ || failure_ != kStreamOk) return;
      if (CanWrite()) {
        WriteHanded(lock);
      } else if (claimed_ < chunks_) {
        ConvertNext(lock, worker);
      } else {
        return;  // the writer writes what is handed after the last chunk
      }
    }
  }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // The writer, after joining a chunk, without the lock: a full buffer is
  // handed to the workers where the threads read with pread (the writer
  // gathers on in a spare; with none, it writes the oldest handed one
  // itself, or waits for the one being written), and written here where
  // they map. 0, or the sink's errno for a write made here; a handed
  // write's failure is the run's (Fail).
  int Hand(Output& out) {
    if (!out.Full()) return 0;
    if (first_ != nullptr) return out.Flush(false);
    std::unique_lock<std::mutex> lock(m_);
    while (failure_ == kStreamOk) {
      if (sparecount_ > 0) {
        int32_t n;
        unsigned char* const b = out.Seal(&n);
        handed_[(handedfrom_ + handedcount_++) % kHandedBuffers] = {b, n};
        ++handedtotal_;
        out.Rebuffer(spares_[--sparecount_]);
        Changed();
        more_.notify_one();
        return 0;
      }
      if (CanWrite()) {
        WriteHanded(lock);
      } else {
        wrote_.wait(lock);  // a worker is writing one
      }
    }
    return 0;  // the run has failed: the failure says why
  }

  // The writer, after the last chunk, with the lock held: every buffer
  // handed written, unless the run has failed.
  void WriteAllHanded(std::unique_lock<std::mutex>& lock) {
    while (failure_ == kStreamOk && (writing_ || CanWrite())) {
      if (CanWrite()) {
        WriteHanded(lock);
      } else {
        wrote_.wait(lock);
      }
    }
  }

  // The calling thread: the chunks in order to the output, and a chunk of
  // its own to convert whenever the next one is not done yet. Where no
  // chunk can be claimed and the next one is still being converted (its
  // thread may have lost its processor to other work), or its slot is still
  // held by such a late chunk, the writer converts it itself rather than
  // wait; the late thread's result is dropped.
  void Write(Output& out) {
    std::unique_lock<std::mutex> lock(m_);
    while (written_ < chunks_ && failure_ == kStreamOk) {
      const int64_t k = written_;
      Slot& s = slots_[(size_t)(k % Slots())];
      const bool ready = s.chunk == k && s.state == SlotState::kDone;
      if (!ready) {
        const bool late = s.chunk == k && s.state == SlotState::kWorking;
        if (CanClaim()) {
          ConvertNext(lock, 0);
          continue;
        }
        // By the ring's invariant, chunk k is late, or unclaimed with its
        // slot held by a late chunk before it.
        if (!late) ++claimed_;
        ++ownchunks_;
      }
      lock.unlock();
      StreamResult r = kStreamOk;
      int err = 0;
      if (!ready) r = ConvertAt(k, 0, spare_, &err);
      if (r == kStreamOk) {
        Join(ready ? s : spare_, From(k), out);
        if ((err = Hand(out)) != 0) r = kStreamCannotWrite;
      }
      lock.lock();
      ++written_;
      if (s.chunk == k && s.state == SlotState::kDone) s.state = SlotState::kFree;
      if (r != kStreamOk) {
        Fail(r, err);
        Changed();
        more_.notify_all();
      } else if (s.state == SlotState::kFree) {
        Changed();
        more_.notify_one();
      }
    }
    WriteAllHanded(lock);
  }

  static unsigned char Wave(const UnitTable& t, int32_t a, int32_t b, int32_t c) {
    const uint32_t sum = Units(t, b - a) + Units(t, c - b);
    return sum > 255 ? 0 : (unsigned char)sum;
  }

  // Chunk at `base` after the starts_ before it: the wave across its first
  // edge, then its waves of the pairing that the count selects.
  void Join(const Slot& s, int32_t base, Output& out) {
    const ChunkWaves& w = s.waves;
    if (w.starts == 0) return;  // inside a half-wave that began before it
    const int32_t f0 = base + w.first[0];
    int pairing = 0;
    if (starts_ & 1) {
      // One start pending: the wave it begins takes its second half and its
      // end from this chunk, where the chunk has both.
      if (w.starts >= 2) {
        const unsigned char b = Wave(table_, tail_[1], f0, base + w.first[1]);
        out.Add(&b, 1);
        pairing = 1;
      } else {
        pairing = -1;  // still pending, now with two starts
      }
    } else if (starts_ > 0) {
      const unsigned char b = Wave(table_, tail_[0], tail_[1], f0);
      out.Add(&b, 1);
    }
    if (pairing >= 0) out.Add(s.out, w.bytes[pairing]);
    if (w.starts >= 2) {
      tail_[0] = base + w.last[0];
      tail_[1] = base + w.last[1];
    } else {
      tail_[0] = tail_[1];
      tail_[1] = base + w.last[1];
    }
    starts_ += w.starts;
  }

  // The last wave, whose end is the end of the recording.
  int32_t Finish(unsigned char* o) {
    const int32_t end = stream.samples;
    if (starts_ == 0) return 0;
    *o = (starts_ & 1) ? Wave(table_, tail_[1], end, end) : Wave(table_, tail_[0], tail_[1], end);
    return 1;
  }

  const UnitTable& table_;
  int threads_;
  Window* first_;                       // the calling thread's window when the threads map
  DataSink sink_ = nullptr;             // where the buffers handed are written
  Window* windows_ = nullptr;           // the other threads', by their index
  int32_t chunk_ = 0;                   // samples per chunk
  std::vector<int32_t> cuts_;           // where the chunks begin when they are not chunk_ apart
  uint32_t first_high_ = 0;             // the class of the recording's first sample
  const cpu_set_t* allowed_ = nullptr;  // where the threads may run once started
  std::vector<StreamWork> work_;  // work_[0] is the stream's own
  unsigned char* block_ = nullptr;  // the extra threads' memory and the slots'
  std::vector<Slot> slots_;
  Slot spare_;  // the writer's own, for a chunk it converts because it is late

  // The buffers of data bytes that the writer may gather in, and those it
  // has handed for writing, a ring from the oldest at handedfrom_; none
  // where the writer writes its own (mapped). Of the spares and the
  // writer's own buffer one is always the writer's, so no more than
  // kHandedBuffers are handed at a time.
  struct Handed {
    unsigned char* bytes;
    int32_t count;
  };
  unsigned char* spares_[kHandedBuffers] = {};
  int sparecount_ = 0;
  Handed handed_[kHandedBuffers] = {};
  int handedfrom_ = 0, handedcount_ = 0;
  int64_t handedtotal_ = 0;
  bool writing_ = false;  // a handed buffer is being written

  std::mutex m_;
  std::condition_variable more_;  // a slot to claim, a buffer to write, or the end: for the workers
  std::condition_variable wrote_;  // a handed buffer written: for the writer
  std::atomic<uint64_t> epoch_{0};  // changed with everything the workers wait for
  bool go_ = false;    // every thread made
  bool stop_ = false;  // the writer is done
  int64_t chunks_ = 0, claimed_ = 0, written_ = 0;
  int64_t ownchunks_ = 0;  // converted by the writer because they were late
  StreamResult failure_ = kStreamOk;
  int failerr_ = 0;

  // The writer's: half-waves so far and the last two starts.
  int64_t starts_ = 0;
  int32_t tail_[2] = {0, 0};
};

}  // namespace

int ScanThreads(int64_t bytes) {
  if (scanthreads > 0) return std::min(scanthreads, kMaxThreads);
  const int64_t bysize = bytes / kBytesPerThread;
  return (int)std::clamp<int64_t>(std::min<int64_t>(ProcessorsAllowed(), bysize), 1, kAutoThreads);
}

bool BeginStream(int fh) {
  EndStream();
  ifh = fh;
  stream.chunk = scanchunk > 0 ? scanchunk : kStreamChunk;
  stream.out = static_cast<unsigned char*>(malloc((size_t)kWriteMin + (size_t)stream.chunk / 2 + 4));
  if (fstat(fh, &stream.st) != 0 || stream.out == nullptr || !Allocate(stream.first, stream.chunk)) {
    EndStream();
    return false;
  }
  return true;
}

bool StreamSamples(int64_t at, int32_t count) {
  try {
    stream.extents.push_back({(uint32_t)at, stream.samples});
  } catch (const std::bad_alloc&) {
    return false;
  }
  stream.samples += count;
  return true;
}

void EndStream() {
  if (ifh >= 0) close(ifh);
  ifh = -1;
  Release(stream.first);
  free(stream.out);
  stream.out = nullptr;
  std::vector<StreamExtent>().swap(stream.extents);
  stream.samples = 0;
}

int ReadInput(const char* filename) {
  return scankernel == kScanReference ? LoadVOC(filename) : WalkVOC(filename);
}

bool StreamOpen() { return ifh >= 0; }

const char* StreamReaderName(StreamReader r) {
  switch (r) {
    case kReadAuto: return "auto";
    case kReadPread: return "pread";
    case kReadMapped: return "mapped";
  }
  return "?";
}

StreamResult ConvertStream(DataSink sink, int32_t* bytes, int32_t* lastbyte, int* err) {
  *bytes = 0;
  *err = 0;
  streamrun = StreamRun();
  StreamResult r = kStreamOk;
  if (stream.samples > 0) {
    const UnitTable table = BuildUnitTable();
    Output out(sink, stream.out);
    Ending end;
    int threads = std::min<int64_t>(ScanThreads(stream.st.st_size),
                                    ((int64_t)stream.samples + stream.chunk - 1) / stream.chunk);
    // A few threads read the mapping where ChooseReader finds it pays, each
    // a window of kMapAlign at a time; one thread a larger window; more
    // threads always copy with pread.
    MapGuard guard;
    Window first;
    first.Use(0, threads > 1 ? kMapAlign : kMapWindow);
    streamrun.reader = threads <= kMapThreads ? ChooseReader(guard, first) : kReadPread;
    const bool mapped = streamrun.reader == kReadMapped;
    if (mapped && threads > 1 && scanchunk <= 0)  // chunks of kMapAlign
      threads = (int)std::min<int64_t>(threads, ((int64_t)stream.samples + kMapAlign - 1) / kMapAlign);
    bool done = false;
    // Its memory holds the gathered bytes until the last flush.
    std::optional<Threaded> t;
    if (threads > 1) {
      // Where the memory for a second thread is not there, one thread does it all.
      t.emplace(table, threads, mapped ? &first : nullptr);
      if (t->Prepare(out)) {
        r = t->Run(out, end, err);
        done = true;
      } else {
        t.reset();
      }
    }
    if (!done) {
      streamrun.threads = 1;
      r = ConvertOnOneThread(table, mapped ? &first : nullptr, out, end, err);
    }
    if (r == kStreamOk) {
      if (int e = out.Flush(true)) {
        *err = e;
        r = kStreamCannotWrite;
      }
    }
    if (r == kStreamOk) LeaveState(end, out, bytes, lastbyte);
  }
  if (r == kStreamOk) r = CheckUnchanged(err);
  EndStream();
  return r;
}
