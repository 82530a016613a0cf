// What a program does when an allocation fails, from its first instruction
// to its last: one line that says there is not enough memory, status 1;
// never an abort.
//
// An exception needs memory too. The C++ runtime sets aside a pool for
// exceptions as the program starts, but where memory is so short that the
// pool itself cannot be had, a failed allocation would find no room for its
// std::bad_alloc and the runtime would call std::terminate. So the handler
// of failed allocations (std::set_new_handler), installed before any other
// initialiser of the program runs, works in two ways:
//   - on the thread that holds a reserve (TakeReserve, called by a program
//     once its own handlers of std::bad_alloc are in place), it gives the
//     reserve back and throws std::bad_alloc, which now finds the room it
//     needs; the program's own handler prints its line;
//   - without a reserve (before it is taken, once it is spent, or on a
//     thread that has none, whose functions expect no exception), it prints
//     the program's line itself and ends the run through exit, so that the
//     temporary files are removed as at any other exit.
// Nothing on that path allocates: the line is fixed text, written with
// write(2).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lowmemory {

// The line printed without a reserve, and where: a tool's "PROGRAM: not
// enough memory" on the error stream unless the program set its own.
inline std::atomic<const char*> line{nullptr};
inline std::atomic<int> linefd{STDERR_FILENO};

// Room for the exception and for the texts of the message that follows it.
constexpr size_t kReserveBytes = 16 << 10;
inline std::atomic<void*> reserve{nullptr};
inline thread_local bool holder = false;  // this thread took the reserve

inline void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to say it: the status still tells
    s += w;
    n -= (size_t)w;
  }
}

[[noreturn]] inline void SayAndExit() {
  fflush(stdout);  // what was printed comes first
  const int fd = linefd.load();
  if (const char* text = line.load()) {
    WriteAll(fd, text, strlen(text));
  } else {
    WriteAll(fd, program_invocation_short_name, strlen(program_invocation_short_name));
    WriteAll(fd, ": not enough memory\n", 20);
  }
  exit(1);
}

inline void OnFailedAllocation() {
  if (!holder) SayAndExit();
  if (void* r = reserve.exchange(nullptr)) {
    free(r);
    throw std::bad_alloc();
  }
  SayAndExit();
}

// Sets the reserve aside, when there is room for it; false, and a run that
// ends at its first failed allocation, when there is not.
inline bool TakeReserve() {
  holder = true;
  if (reserve.load() != nullptr) return true;
  void* r = malloc(kReserveBytes);
  if (r == nullptr) return false;
  memset(r, 0, kReserveBytes);  // its pages are the program's from now on
  void* none = nullptr;
  if (!reserve.compare_exchange_strong(none, r)) free(r);
  return true;
}

// Installed before the initialisers of the program's own files run (101 is
// the earliest priority a program may take), in every program whose files
// include this header.
[[gnu::constructor(101)]] inline void Install() { std::set_new_handler(OnFailedAllocation); }

}  // namespace lowmemory
