// The recording in regions, on several threads: the reader's sound blocks
// read with pread straight into their place in raw, and the writer's
// conversion region by region.
//
// The conversion of a region needs three things from outside it, and gets
// them from the count of the starts of half-waves in every region (and the
// first two of each):
//   - where its data bytes go: a region before which P half-waves start
//     writes its first byte at data offset (P + 1) / 2;
//   - how its first half-wave pairs: with P even it begins a wave; with P
//     odd it ends a wave that began in an earlier region, which writes that
//     byte, so the region skips the half-wave's byte;
//   - where its last half-waves end: the first start after the region (or
//     the end of the recording), and, when that half-wave begins a wave,
//     the second start after it, which completes the wave. A wave whose
//     first half ends at the end of the recording gets a second half of no
//     samples, as GetPulse measures it.
// A region in which no half-wave starts writes nothing: its samples belong
// to a half-wave that an earlier region measures.
//
// The loader counts the pieces it reads as it reads them, while they are in
// the cache, and leaves those counts for the writer, which counts only the
// rest. The writer takes them for the recording they were made for (the
// same raw and rawlen), and its conversion checks them: every region's
// starts, as the conversion meets them, must be those counted. Where they
// are not, the samples have changed since they were loaded; the writer
// then forgets what it wrote and converts again, counting everything itself.
#include "regions.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "vordaxil.h"
#include "wavescan.h"

int32_t scanthreads = 0;
int32_t scanregion = 0;
int32_t scanrestarts = 0;

namespace {

constexpr int kMaxThreads = 64;
constexpr int kRegionsPerThread = 4;          // so that a thread that finishes early takes another
constexpr int32_t kStretch = 16384;           // samples converted between two looks at the staging
constexpr int32_t kStageRoom = kStretch / 2 + 2;  // what a stretch and a region's end may add
// Data bytes each thread gathers before it writes them: fewer, larger writes
// where there are few threads, and no more than kStagesTotal for all.
constexpr int32_t kStagesTotal = 256 << 10;
constexpr int32_t kStageMax = 256 << 10;
constexpr int32_t kWriteAlign = 64 << 10;  // where writes end, at most
constexpr int32_t kLeaveMin = 64 << 10;       // the smallest block the threads read
constexpr int32_t kPiece = 2 << 20;           // bytes per piece: one huge page of raw
constexpr int32_t kCountChunk = 256 << 10;    // bytes per read, counted while in the L2 cache
constexpr int32_t kRegionAlign = 4096;        // region edges on page boundaries
constexpr size_t kThreadStack = size_t{1} << 20;

int ProcessorsAllowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? (int)std::min<long>(online, kMaxThreads) : 1;
}

// Starts run(1) to run(threads - 1) on threads of their own, runs run(0)
// on the calling thread, and waits for them all. A thread that cannot be
// started leaves its share to the others: `run` takes its jobs from a
// common counter and must not depend on how many threads there are.
//
// A new thread starts on the processor of the thread that made it and takes
// it over; the maker then waits, runnable, until the scheduler moves one of
// them to an idle processor, which on a virtual machine took milliseconds.
// So each thread is born on a processor of its own, taken in turn from those
// the process may run on, and then may run on all of them again. And no
// thread begins its work before all are made: making one maps its stack,
// which waits for the page faults of threads already filling raw.
//
// An exception (std::bad_alloc, say) must not end a thread: that would end
// the process without a word. Each thread keeps the one that stopped its
// work, and the first is thrown again on the calling thread once all have
// ended.
template <class Run>
struct Birth {
  Run* run;
  int worker;
  const cpu_set_t* allowed;  // null where the process's set is not known, and nothing was narrowed
  std::atomic<bool>* go;
  std::exception_ptr error;
};

template <class Run>
void* Born(void* arg) {
  Birth<Run>* b = static_cast<Birth<Run>*>(arg);
  if (b->allowed != nullptr) sched_setaffinity(0, sizeof *b->allowed, b->allowed);
  b->go->wait(false);
  try {
    (*b->run)(b->worker);
  } catch (...) {
    b->error = std::current_exception();
  }
  return nullptr;
}

template <class Run>
void OnThreads(int threads, Run run) {
  std::vector<pthread_t> pool;
  std::vector<Birth<Run>> births((size_t)std::max(threads - 1, 0));
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;  // where to start them: every other processor, then this one
  if (threads > 1 && sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int here = sched_getcpu();
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed) && c != here) cpus.push_back(c);
    if (here >= 0 && CPU_ISSET(here, &allowed)) cpus.push_back(here);
  }
  std::atomic<bool> go{false};
  pool.reserve(births.size());
  for (int i = 1; i < threads; ++i) {
    Birth<Run>& b = births[(size_t)i - 1];
    b = {&run, i, cpus.empty() ? nullptr : &allowed, &go, nullptr};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) break;
    // A stack of a known size, not one as small as the process's may be.
    pthread_attr_setstacksize(&attr, kThreadStack);
    if (!cpus.empty()) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[(size_t)(i - 1) % cpus.size()], &one);
      pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    }
    pthread_t t;
    const int made = pthread_create(&t, &attr, Born<Run>, &b);
    pthread_attr_destroy(&attr);
    if (made != 0) break;  // no more threads: those started and this one share the jobs
    pool.push_back(t);
  }
  go.store(true);
  go.notify_all();
  std::exception_ptr error;
  try {
    run(0);
  } catch (...) {
    error = std::current_exception();
  }
  for (pthread_t t : pool) pthread_join(t, nullptr);
  for (size_t i = 0; i < pool.size() && !error; ++i) error = births[i].error;
  if (error) std::rethrow_exception(error);
}

// Runs work(worker, k) for k from 0 to jobs - 1 on up to `threads` threads,
// each taking the next job as it finishes one.
template <class Work>
void Jobs(int threads, int32_t jobs, Work work) {
  std::atomic<int32_t> next{0};
  OnThreads((int)std::min<int64_t>(threads, jobs), [&next, jobs, &work](int worker) {
    for (int32_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < jobs;) work(worker, k);
  });
}

// As Jobs for first(worker, k), then between() once, on the thread that
// finished the last of them, then second(worker, k), on the same threads:
// one start of threads for two passes that depend on each other.
template <class First, class Between, class Second>
void JobsInTwoPasses(int threads, int32_t jobs, First first, Between between, Second second) {
  if (jobs <= 0) {
    between();
    return;
  }
  std::atomic<int32_t> next1{0}, next2{0}, done{0};
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  OnThreads((int)std::min<int64_t>(threads, jobs), [&](int worker) {
    for (int32_t k; (k = next1.fetch_add(1, std::memory_order_relaxed)) < jobs;) {
      first(worker, k);
      if (done.fetch_add(1) + 1 == jobs) {
        between();
        std::lock_guard<std::mutex> lock(m);
        ready = true;
        cv.notify_all();
      }
    }
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&ready] { return ready; });
    }
    for (int32_t k; (k = next2.fetch_add(1, std::memory_order_relaxed)) < jobs;) second(worker, k);
  });
}

// The first errno a thread met; later ones are dropped.
void NoteError(std::atomic<int>& failure, int err) {
  int none = 0;
  failure.compare_exchange_strong(none, err);
}

// ---- Loading -------------------------------------------------------------

struct Piece {
  off_t at;      // in the file
  int32_t to;    // in raw
  int32_t count;
  Starts starts;  // after the piece's first sample (see KeepCounts)
};

struct Region {
  int32_t from = 0, to = 0;
  bool counted = false;        // starts known, by the loader or by the writer's first pass
  bool loaded = false;         // counted by the loader: checked against the conversion
  Starts starts;
  int64_t before = 0;          // half-waves that start before the region
  int32_t end1 = 0, end2 = 0;  // the first two starts after it, or rawlen
  // What the conversion found.
  int64_t seen = 0;            // starts
  int32_t first[2] = {-1, -1};
  int32_t laststart = 0;
  int32_t bytes = 0;
  int32_t lastbyte = 0;
};

std::vector<Piece> left;  // the blocks left by the walk, in pieces
bool leaving = false;
int32_t piece = kPiece;
int loadthreads = 1;

// The counts the last load left for the writer.
struct Counts {
  const char* raw = nullptr;
  int32_t rawlen = -1;
  std::vector<Region> regions;
};
Counts counts;

void Add(Starts& to, const Starts& more) {
  if (to.first < 0) {
    to.first = more.first;
    to.second = more.second;
  } else if (to.second < 0) {
    to.second = more.first;
  }
  to.count += more.count;
}

// Reads a piece a cache's worth at a time, each counted right after it is
// read. The piece's first sample is compared with the one before it only
// once every piece is read (KeepCounts): another thread may be reading it.
int ReadPiece(int fh, Piece& p) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(raw);
  p.starts = Starts();
  int32_t done = 0, counted = 0;
  while (done < p.count) {
    const int32_t want = std::min(kCountChunk, p.count - done);
    const ssize_t r = pread(fh, raw + p.to + done, (size_t)want, p.at + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return EIO;  // the file shrank since its size was taken
    done += (int32_t)r;
    if (done - counted < kCountChunk && done < p.count) continue;
    const int32_t from = p.to + counted;
    Add(p.starts, CountStarts(s, from, p.to + done, s[counted == 0 ? from : from - 1] >> 7));
    counted = done;
  }
  return 0;
}

// ---- Converting ----------------------------------------------------------

int32_t RegionSize(int32_t samples, int threads) {
  if (scanregion > 0) return scanregion;
  if (threads <= 1) return samples;
  const int64_t regions = (int64_t)threads * kRegionsPerThread;
  const int64_t size = (samples + regions - 1) / regions;
  return (int32_t)std::min<int64_t>((size + kRegionAlign - 1) / kRegionAlign * kRegionAlign, samples);
}

// Appends regions of at most `size` samples over [from, to), not counted.
void AddRegions(std::vector<Region>& regions, int32_t from, int32_t to, int32_t size) {
  for (int32_t at = from; at < to;) {
    Region r;
    r.from = at;
    r.to = at + std::min(size, to - at);
    regions.push_back(r);
    at = r.to;
  }
}

// Converts one region into the staging buffer of the thread that runs it,
// handing the bytes to the sink whenever the buffer is full.
class RegionWriter {
 public:
  RegionWriter(DataSink sink, void* ctx, std::atomic<int>& failure, unsigned char* stage, int32_t size)
      : sink_(sink), ctx_(ctx), failure_(failure), stage_(stage), size_(size) {
    while (align_ * 2 <= std::min(size_, kWriteAlign)) align_ *= 2;
  }

  void Convert(const unsigned char* s, const UnitTable& table, Region& r) {
    Pairing p;
    // After an odd number of half-waves the region's first one ends a wave
    // that an earlier region writes.
    p.skip = (uint32_t)(r.before & 1);
    p.high = r.from == 0 ? (~(unsigned)s[0] >> 7 & 1) : (unsigned)s[r.from - 1] >> 7;
    at_ = (r.before + 1) / 2;
    used_ = 0;
    for (int32_t i = r.from; i < r.to;) {
      const int32_t j = i + std::min(kStretch, r.to - i);
      used_ += ::Convert(s, i, j, &p, stage_ + used_, &table);
      i = j;
      if (used_ >= size_ && !Flush(r, false)) return;
    }
    used_ += FinishConvert(&p, r.end1, r.end2, stage_ + used_, &table);
    r.seen = p.starts;
    r.first[0] = p.first[0];
    r.first[1] = p.first[1];
    r.laststart = p.laststart;
    Flush(r, true);
  }

 private:
  // Hands over the bytes gathered; before the region's end, only up to the
  // last boundary of align_ in the file, and the rest waits for the next.
  bool Flush(Region& r, bool last) {
    int32_t n = used_;
    if (!last) {
      const int32_t over = (int32_t)((kTapDataOffset + at_ + used_) % align_);
      if (over < used_) n = used_ - over;
    }
    if (n == 0) return true;
    if (failure_.load(std::memory_order_relaxed) != 0) return false;
    if (int err = sink_(ctx_, at_, stage_, n)) {
      NoteError(failure_, err);
      return false;
    }
    at_ += n;
    r.bytes += n;
    r.lastbyte = stage_[n - 1];
    used_ -= n;
    memmove(stage_, stage_ + n, (size_t)used_);
    return true;
  }

  DataSink sink_;
  void* ctx_;
  std::atomic<int>& failure_;
  unsigned char* stage_;
  int32_t size_;  // the stage holds size_ + kStageRoom bytes
  int32_t align_ = 4096;
  int64_t at_ = 0;
  int32_t used_ = 0;
};

// Converts the regions: counts those not counted yet, stitches, converts.
int ConvertRegions(std::vector<Region>& regions, int threads, const UnitTable& table, DataSink sink,
                   void* ctx) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(raw);
  const int32_t count = (int32_t)regions.size();
  const int workers = (int)std::min<int64_t>(threads, count);
  const int32_t stage = std::clamp(kStagesTotal / workers, kBufSize, kStageMax);
  std::vector<unsigned char> stages((size_t)workers * (size_t)(stage + kStageRoom));
  std::atomic<int> failure{0};

  auto count_region = [&](int, int32_t k) {
    Region& r = regions[k];
    if (r.counted) return;
    r.starts = CountStarts(s, r.from, r.to, r.from == 0 ? -1 : s[r.from - 1] >> 7);
    r.counted = true;
  };
  // The prefix count, then each region's ends from the regions after it.
  auto stitch = [&] {
    int64_t before = 0;
    for (Region& r : regions) {
      r.before = before;
      before += r.starts.count;
    }
    int32_t next1 = rawlen, next2 = rawlen;
    for (int32_t k = count - 1; k >= 0; --k) {
      Region& r = regions[k];
      r.end1 = next1;
      r.end2 = next2;
      if (r.starts.count >= 2) {
        next1 = r.starts.first;
        next2 = r.starts.second;
      } else if (r.starts.count == 1) {
        next2 = next1;
        next1 = r.starts.first;
      }
    }
  };
  auto convert_region = [&](int worker, int32_t k) {
    Region& r = regions[k];
    if (failure.load(std::memory_order_relaxed) != 0) return;
    // A region in which no half-wave starts is part of one that an earlier
    // region measures. A single region is not counted, and has the first
    // sample's start. One that the loader found empty is looked at again.
    if (count > 1 && r.starts.count == 0) {
      if (r.loaded) r.seen = CountStarts(s, r.from, r.to, r.from == 0 ? -1 : s[r.from - 1] >> 7).count;
      return;
    }
    RegionWriter w(sink, ctx, failure, stages.data() + (size_t)worker * (size_t)(stage + kStageRoom), stage);
    w.Convert(s, table, r);
  };
  if (count == 1) {
    regions[0].end1 = regions[0].end2 = rawlen;
    convert_region(0, 0);
  } else {
    JobsInTwoPasses(threads, count, count_region, stitch, convert_region);
  }
  return failure.load();
}

// Whether the conversion met, in every region the loader counted, the
// starts that the loader found there.
bool AsLoaded(const std::vector<Region>& regions) {
  if (regions.size() == 1) return true;  // a single region's count is not used
  for (const Region& r : regions)
    if (r.loaded && (r.seen != r.starts.count || (r.seen > 0 && (r.first[0] != r.starts.first ||
                                                                 r.first[1] != r.starts.second))))
      return false;
  return true;
}

}  // namespace

int ScanThreads(int64_t bytes) {
  if (scanthreads > 0) return std::min(scanthreads, kMaxThreads);
  const int64_t bysize = bytes / kBytesPerThread;
  return (int)std::clamp<int64_t>(std::min<int64_t>(ProcessorsAllowed(), bysize), 1, kMaxThreads);
}

void BeginLoad(int64_t flen) {
  std::vector<Piece>().swap(left);
  counts = Counts();
  loadthreads = ScanThreads(flen);
  leaving = scankernel != kScanReference && (loadthreads > 1 || scanregion > 0);
  piece = scanregion > 0 ? scanregion : kPiece;
}

bool LeaveBlock(off_t at, int32_t to, int32_t count) {
  if (!leaving || count < std::min(kLeaveMin, piece)) return false;
  // Pieces end where raw's huge pages do, so that each page is filled by
  // one thread.
  while (count > 0) {
    const int32_t n = std::min(count, piece - to % piece);
    left.push_back({at, to, n, Starts()});
    at += n;
    to += n;
    count -= n;
  }
  return true;
}

int ReadLeftBlocks(int fh) {
  std::atomic<int> failure{0};
  Jobs(loadthreads, (int32_t)left.size(), [&](int, int32_t k) {
    if (failure.load(std::memory_order_relaxed) != 0) return;
    if (int err = ReadPiece(fh, left[(size_t)k])) NoteError(failure, err);
  });
  if (failure.load() != 0) std::vector<Piece>().swap(left);
  return failure.load();
}

void KeepCounts(int32_t samples) {
  counts = Counts();
  if (left.empty()) return;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(raw);
  std::vector<Region>& regions = counts.regions;
  int32_t at = 0;
  for (Piece& p : left) {
    // The piece's first sample starts a half-wave where it differs from the
    // one before it, which every piece has been read by now.
    if (p.to == 0 || (s[p.to] >> 7) != (s[p.to - 1] >> 7)) {
      p.starts.second = p.starts.first;
      p.starts.first = p.to;
      ++p.starts.count;
    }
    AddRegions(regions, at, p.to, piece);  // samples the walk read itself
    Region r;
    r.from = p.to;
    r.to = p.to + p.count;
    r.counted = r.loaded = true;
    r.starts = p.starts;
    regions.push_back(r);
    at = r.to;
  }
  AddRegions(regions, at, samples, piece);
  std::vector<Piece>().swap(left);
  counts.raw = raw;
  counts.rawlen = samples;
}

int ConvertFast(DataSink sink, void* ctx, int32_t* bytes, int32_t* lastbyte) {
  *bytes = 0;
  if (rawlen <= 0) return 0;  // the writer's loop does not run: cur and last stay
  const UnitTable table = BuildUnitTable();
  const int threads = ScanThreads(rawlen);
  auto even = [threads] {
    std::vector<Region> regions;
    AddRegions(regions, 0, rawlen, RegionSize(rawlen, threads));
    return regions;
  };

  // The loader's counts, for the recording they were made for only.
  const bool loaded = counts.raw == raw && counts.rawlen == rawlen && !counts.regions.empty();
  std::vector<Region> regions = loaded ? std::move(counts.regions) : even();
  counts = Counts();
  if (int err = ConvertRegions(regions, threads, table, sink, ctx)) return err;
  if (loaded && !AsLoaded(regions)) {
    // The samples are not those loaded: what was written is void.
    ++scanrestarts;
    if (int err = sink(ctx, -1, nullptr, 0)) return err;
    regions = even();
    if (int err = ConvertRegions(regions, threads, table, sink, ctx)) return err;
  }

  // The state the writer's loop leaves: after an even number of half-waves
  // its last GetPulse measured the last one; after an odd number the last
  // wave has a first half only, and its second GetPulse found nothing at
  // rawlen.
  for (const Region& r : regions) {
    *bytes += r.bytes;
    if (r.bytes > 0) *lastbyte = r.lastbyte;
    if (r.seen > 0) last = ((r.before + r.seen) & 1) ? rawlen : r.laststart;
  }
  cur = rawlen;
  return 0;
}
