/* A library preloaded into a run of the converter (LD_PRELOAD) that makes
 * chosen calls fail or fall short, so that the tests reach paths the
 * machine seldom takes on its own: a close that reports an I/O error, a
 * delete that is refused, an allocation that finds no memory, a read or
 * write that moves fewer bytes than asked or is interrupted.
 *
 * VORDAXIL_FAULTS holds the faults, separated by ";", each
 *
 *     CALL:NTH:WHAT[:WHERE]
 *
 *   CALL   a family of calls, counted together: open (open, openat and
 *          their 64-bit and fortified forms), read (read, pread), write
 *          (write, pwrite), close, fchmod, fchown, rename (rename,
 *          renameat, renameat2), unlink (unlink, unlinkat), fstat, malloc
 *          (malloc, calloc, realloc, posix_memalign, aligned_alloc,
 *          memalign);
 *   NTH    which of the matching calls are hit, counted from 1: N (that
 *          one), N-M (N to M), N+ (N and every later one) or N+K (N and
 *          every K-th after it: 1+2 hits every other call); the others
 *          pass;
 *   WHAT   an errno name (EIO, ENOSPC, EINTR, ...): the call fails with it
 *          and does nothing, but for close, which closes the descriptor
 *          all the same, as the kernel does when a close reports an error
 *          (an errno that the program retries, such as EINTR, needs a range
 *          that ends, or the retries never do); or a signal name (SIGSTOP,
 *          SIGTERM, ...): the signal is raised at the call, which then goes
 *          ahead; or short=B, for read and write: the call goes ahead but
 *          moves at most B bytes (B from 1), as a read or write that the
 *          kernel cuts short does;
 *   WHERE  for calls on files: only calls on a file whose name ends in
 *          WHERE (whole path components) match, the name as passed or, for
 *          a descriptor, as /proc/self/fd shows it, or a descriptor of the
 *          file that WHERE names (from the run's folder) at the time of the
 *          call; for malloc: only requests of at least WHERE bytes match.
 *
 * Everything here runs inside malloc and inside signal handlers of the
 * program: no allocation, no stdio, no locks. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum Family { kOpen, kRead, kWrite, kClose, kFchmod, kFchown, kRename, kUnlink, kFstat, kMalloc, kFamilies };

static const char* const kFamilyNames[kFamilies] = {
    "open", "read", "write", "close", "fchmod", "fchown", "rename", "unlink", "fstat", "malloc"};

struct Named {
  const char* name;
  int value;
};

static const struct Named kErrnos[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"ENOMEM", ENOMEM},
    {"EPERM", EPERM},   {"EACCES", EACCES}, {"EBUSY", EBUSY},   {"EROFS", EROFS},
    {"ENOENT", ENOENT}, {"EMFILE", EMFILE}, {"EFBIG", EFBIG},   {"EINTR", EINTR},
    {"EXDEV", EXDEV},   {"ESTALE", ESTALE},
};

static const struct Named kSignals[] = {
    {"SIGSTOP", SIGSTOP}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT},
    {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT}, {"SIGKILL", SIGKILL},
    {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},
};

#define MAX_FAULTS 8
#define MAX_WHERE 256

struct Fault {
  int family;
  long first, last;  /* the matching calls hit, from 1 ... */
  long step;         /* ... every step-th of them */
  int err;     /* errno to fail with, or 0 */
  int sig;     /* signal to raise, or 0 */
  size_t most; /* bytes a read or write moves at most, or 0 */
  char where[MAX_WHERE];
  size_t min_size;
  long seen;   /* matching calls so far */
};

static struct Fault faults[MAX_FAULTS];
static int nfaults = 0;
static int parsed = 0;

static int Lookup(const struct Named* table, size_t n, const char* s, size_t len) {
  for (size_t i = 0; i < n; ++i)
    if (strlen(table[i].name) == len && memcmp(table[i].name, s, len) == 0) return table[i].value;
  return -1;
}

/* A fault the shim cannot read would make a test pass for the wrong reason:
 * the run stops at once instead. */
static void Refuse(const char* why) {
  /* The system call itself: this library's write would parse the faults
   * again, and refuse them again, without end. */
  static const char head[] = "faultshim: cannot read VORDAXIL_FAULTS: ";
  syscall(SYS_write, 2, head, sizeof head - 1);
  syscall(SYS_write, 2, why, strlen(why));
  syscall(SYS_write, 2, "\n", 1);
  _exit(125);
}

static void ParseOne(const char* s, size_t len) {
  const char* field[4] = {0};
  size_t flen[4] = {0};
  int nf = 0;
  const char* start = s;
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || (s[i] == ':' && nf < 3)) {
      field[nf] = start;
      flen[nf] = (size_t)(s + i - start);
      ++nf;
      start = s + i + 1;
    }
  }
  if (nf < 3) Refuse("a fault needs CALL:NTH:WHAT");
  if (nfaults == MAX_FAULTS) Refuse("too many faults");
  struct Fault* f = &faults[nfaults];
  memset(f, 0, sizeof *f);
  f->family = -1;
  for (int k = 0; k < kFamilies; ++k)
    if (strlen(kFamilyNames[k]) == flen[0] && memcmp(kFamilyNames[k], field[0], flen[0]) == 0)
      f->family = k;
  if (f->family < 0) Refuse("unknown call");
  char num[32];
  if (flen[1] == 0 || flen[1] >= sizeof num) Refuse("NTH is not a number");
  memcpy(num, field[1], flen[1]);
  num[flen[1]] = '\0';
  char* end;
  if (num[0] < '0' || num[0] > '9') Refuse("NTH is not a number from 1");
  f->first = f->last = strtol(num, &end, 10);
  f->step = 1;
  if (*end == '+' && end[1] == '\0') {
    f->last = LONG_MAX;
  } else if (*end == '+' && end[1] >= '0' && end[1] <= '9') {
    f->last = LONG_MAX;
    f->step = strtol(end + 1, &end, 10);
    if (*end != '\0' || f->step < 1) Refuse("NTH is not N+K with K from 1");
  } else if (*end == '-' && end[1] >= '0' && end[1] <= '9') {
    f->last = strtol(end + 1, &end, 10);
    if (*end != '\0' || f->last < f->first) Refuse("NTH is not a range N-M with M from N");
  } else if (*end != '\0') {
    Refuse("NTH is not N, N-M or N+");
  }
  if (f->first < 1) Refuse("NTH is not a number from 1");
  static const char kShort[] = "short=";
  f->err = Lookup(kErrnos, sizeof kErrnos / sizeof *kErrnos, field[2], flen[2]);
  if (f->err < 0 && flen[2] > sizeof kShort - 1 && memcmp(field[2], kShort, sizeof kShort - 1) == 0) {
    f->err = 0;
    if (f->family != kRead && f->family != kWrite) Refuse("short=B is for read and write only");
    const size_t digits = flen[2] - (sizeof kShort - 1);
    if (digits >= sizeof num) Refuse("B of short=B is not a number");
    memcpy(num, field[2] + sizeof kShort - 1, digits);
    num[digits] = '\0';
    if (num[0] < '0' || num[0] > '9') Refuse("B of short=B is not a number from 1");
    f->most = (size_t)strtoull(num, &end, 10);
    if (*end != '\0' || f->most < 1) Refuse("B of short=B is not a number from 1");
  } else if (f->err < 0) {
    f->err = 0;
    f->sig = Lookup(kSignals, sizeof kSignals / sizeof *kSignals, field[2], flen[2]);
    if (f->sig < 0) Refuse("WHAT is neither a known errno, a signal nor short=B");
  }
  if (nf == 4) {
    if (flen[3] >= MAX_WHERE) Refuse("WHERE is too long");
    memcpy(f->where, field[3], flen[3]);
    f->where[flen[3]] = '\0';
    if (f->family == kMalloc) {
      f->min_size = (size_t)strtoull(f->where, &end, 10);
      if (*end != '\0') Refuse("WHERE of malloc is not a size");
    }
  }
  ++nfaults;
}

static void Parse(void) {
  if (__atomic_load_n(&parsed, __ATOMIC_ACQUIRE)) return;
  const char* list = getenv("VORDAXIL_FAULTS");
  if (list != NULL) {
    const char* start = list;
    for (const char* p = list;; ++p) {
      if (*p == ';' || *p == '\0') {
        if (p > start) ParseOne(start, (size_t)(p - start));
        start = p + 1;
      }
      if (*p == '\0') break;
    }
  }
  __atomic_store_n(&parsed, 1, __ATOMIC_RELEASE);
}

__attribute__((constructor)) static void Init(void) { Parse(); }

/* Whether `name` ends in the path components `where`. */
static int EndsIn(const char* name, const char* where) {
  size_t n = strlen(name), w = strlen(where);
  if (w > n || strcmp(name + n - w, where) != 0) return 0;
  return n == w || where[0] == '/' || name[n - w - 1] == '/';
}

static int FdEndsIn(int fd, const char* where) {
  char link[64], name[4096];
  static const char prefix[] = "/proc/self/fd/";
  /* The number written by hand: snprintf may allocate. */
  char digits[16];
  int nd = 0;
  unsigned v = (unsigned)fd;
  do {
    digits[nd++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0 && nd < (int)sizeof digits);
  memcpy(link, prefix, sizeof prefix - 1);
  for (int i = 0; i < nd; ++i) link[sizeof prefix - 1 + i] = digits[nd - 1 - i];
  link[sizeof prefix - 1 + nd] = '\0';
  ssize_t got = readlink(link, name, sizeof name - 1);
  if (got >= 0) {
    name[got] = '\0';
    if (EndsIn(name, where)) return 1;
  }
  /* A file made without a name and linked later keeps its first name in
   * /proc: it is the file that WHERE names now. */
  struct stat a, b;
  return fstatat(fd, "", &a, AT_EMPTY_PATH) == 0 && fstatat(AT_FDCWD, where, &b, 0) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Counts a call of `family` on `name` (or `fd`, or of `size` bytes) and
 * says what to do with it: 0 go ahead, or the errno to fail with. A signal
 * is raised here, before the call goes ahead. A read or write that is to be
 * cut short has its count lowered in `*count`. */
static int HitCount(int family, const char* name, int fd, size_t size, size_t* count) {
  Parse();
  int err = 0;
  for (int i = 0; i < nfaults; ++i) {
    struct Fault* f = &faults[i];
    if (f->family != family) continue;
    if (family == kMalloc) {
      if (size < f->min_size) continue;
    } else if (f->where[0] != '\0') {
      if (name != NULL ? !EndsIn(name, f->where) : (fd < 0 || !FdEndsIn(fd, f->where))) continue;
    }
    const long seen = __atomic_add_fetch(&f->seen, 1, __ATOMIC_RELAXED);
    if (seen < f->first || seen > f->last || (seen - f->first) % f->step != 0) continue;
    if (f->sig != 0)
      raise(f->sig);
    else if (f->most != 0 && count != NULL && *count > f->most)
      *count = f->most;
    else
      err = f->err;
  }
  return err;
}

static int Hit(int family, const char* name, int fd, size_t size) {
  return HitCount(family, name, fd, size, NULL);
}

#define NEXT(type, name, ...)                                      \
  static type (*next)(__VA_ARGS__);                                \
  if (next == NULL) next = (type(*)(__VA_ARGS__))dlsym(RTLD_NEXT, name)

#define FAIL_WITH(hit, result) \
  do {                         \
    const int err_ = (hit);    \
    if (err_ != 0) {           \
      errno = err_;            \
      return result;           \
    }                          \
  } while (0)

/* ---- Files ---------------------------------------------------------------- */

static mode_t ModeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define DEFINE_OPEN(fn)                                  \
  int fn(const char* path, int flags, ...) {             \
    va_list ap;                                          \
    va_start(ap, flags);                                 \
    mode_t mode = ModeOf(flags, ap);                     \
    va_end(ap);                                          \
    FAIL_WITH(Hit(kOpen, path, -1, 0), -1);              \
    NEXT(int, #fn, const char*, int, ...);               \
    return next(path, flags, mode);                      \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

#define DEFINE_OPENAT(fn)                                \
  int fn(int dir, const char* path, int flags, ...) {    \
    va_list ap;                                          \
    va_start(ap, flags);                                 \
    mode_t mode = ModeOf(flags, ap);                     \
    va_end(ap);                                          \
    FAIL_WITH(Hit(kOpen, path, -1, 0), -1);              \
    NEXT(int, #fn, int, const char*, int, ...);          \
    return next(dir, path, flags, mode);                 \
  }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

/* The fortified forms, called where the flags are not known when compiling. */
#define DEFINE_OPEN_2(fn)                                \
  int fn(const char* path, int flags) {                  \
    FAIL_WITH(Hit(kOpen, path, -1, 0), -1);              \
    NEXT(int, #fn, const char*, int);                    \
    return next(path, flags);                            \
  }
DEFINE_OPEN_2(__open_2)
DEFINE_OPEN_2(__open64_2)

#define DEFINE_OPENAT_2(fn)                              \
  int fn(int dir, const char* path, int flags) {         \
    FAIL_WITH(Hit(kOpen, path, -1, 0), -1);              \
    NEXT(int, #fn, int, const char*, int);               \
    return next(dir, path, flags);                       \
  }
DEFINE_OPENAT_2(__openat_2)
DEFINE_OPENAT_2(__openat64_2)

ssize_t read(int fd, void* buf, size_t count) {
  FAIL_WITH(HitCount(kRead, NULL, fd, 0, &count), -1);
  NEXT(ssize_t, "read", int, void*, size_t);
  return next(fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t room) {
  FAIL_WITH(HitCount(kRead, NULL, fd, 0, &count), -1);
  NEXT(ssize_t, "__read_chk", int, void*, size_t, size_t);
  return next(fd, buf, count, room);
}

#define DEFINE_PREAD(fn)                                            \
  ssize_t fn(int fd, void* buf, size_t count, off_t at) {           \
    FAIL_WITH(HitCount(kRead, NULL, fd, 0, &count), -1);            \
    NEXT(ssize_t, #fn, int, void*, size_t, off_t);                  \
    return next(fd, buf, count, at);                                \
  }
DEFINE_PREAD(pread)
DEFINE_PREAD(pread64)

#define DEFINE_PREAD_CHK(fn)                                             \
  ssize_t fn(int fd, void* buf, size_t count, off_t at, size_t room) {   \
    FAIL_WITH(HitCount(kRead, NULL, fd, 0, &count), -1);                 \
    NEXT(ssize_t, #fn, int, void*, size_t, off_t, size_t);               \
    return next(fd, buf, count, at, room);                               \
  }
DEFINE_PREAD_CHK(__pread_chk)
DEFINE_PREAD_CHK(__pread64_chk)

ssize_t write(int fd, const void* buf, size_t count) {
  FAIL_WITH(HitCount(kWrite, NULL, fd, 0, &count), -1);
  NEXT(ssize_t, "write", int, const void*, size_t);
  return next(fd, buf, count);
}

#define DEFINE_PWRITE(fn)                                            \
  ssize_t fn(int fd, const void* buf, size_t count, off_t at) {      \
    FAIL_WITH(HitCount(kWrite, NULL, fd, 0, &count), -1);            \
    NEXT(ssize_t, #fn, int, const void*, size_t, off_t);             \
    return next(fd, buf, count, at);                                 \
  }
DEFINE_PWRITE(pwrite)
DEFINE_PWRITE(pwrite64)

int close(int fd) {
  const int err = Hit(kClose, NULL, fd, 0);
  NEXT(int, "close", int);
  const int r = next(fd);
  FAIL_WITH(err, -1);
  return r;
}

int fchmod(int fd, mode_t mode) {
  FAIL_WITH(Hit(kFchmod, NULL, fd, 0), -1);
  NEXT(int, "fchmod", int, mode_t);
  return next(fd, mode);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  FAIL_WITH(Hit(kFchown, NULL, fd, 0), -1);
  NEXT(int, "fchown", int, uid_t, gid_t);
  return next(fd, uid, gid);
}

int rename(const char* from, const char* to) {
  FAIL_WITH(Hit(kRename, from, -1, 0), -1);
  NEXT(int, "rename", const char*, const char*);
  return next(from, to);
}

int renameat(int fromdir, const char* from, int todir, const char* to) {
  FAIL_WITH(Hit(kRename, from, -1, 0), -1);
  NEXT(int, "renameat", int, const char*, int, const char*);
  return next(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
  FAIL_WITH(Hit(kRename, from, -1, 0), -1);
  NEXT(int, "renameat2", int, const char*, int, const char*, unsigned);
  return next(fromdir, from, todir, to, flags);
}

int unlink(const char* path) {
  FAIL_WITH(Hit(kUnlink, path, -1, 0), -1);
  NEXT(int, "unlink", const char*);
  return next(path);
}

int unlinkat(int dir, const char* path, int flags) {
  FAIL_WITH(Hit(kUnlink, path, -1, 0), -1);
  NEXT(int, "unlinkat", int, const char*, int);
  return next(dir, path, flags);
}

int fstat(int fd, struct stat* st) {
  FAIL_WITH(Hit(kFstat, NULL, fd, 0), -1);
  NEXT(int, "fstat", int, struct stat*);
  return next(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  FAIL_WITH(Hit(kFstat, NULL, fd, 0), -1);
  NEXT(int, "fstat64", int, struct stat64*);
  return next(fd, st);
}

/* ---- Memory --------------------------------------------------------------- */

/* dlsym may ask for memory before the next malloc is known: that comes from
 * here, and is never given back. */
static char early[4096] __attribute__((aligned(16)));
static size_t early_used = 0;

static void* Early(size_t size) {
  size = (size + 15) & ~(size_t)15;
  if (size > sizeof early - early_used) return NULL;
  void* p = early + early_used;
  early_used += size;
  return p;
}

static int IsEarly(const void* p) {
  return (const char*)p >= early && (const char*)p < early + sizeof early;
}

static __thread int looking_up = 0;

#define NEXT_ALLOC(type, name, ...)                                     \
  static type (*next)(__VA_ARGS__);                                     \
  if (next == NULL) {                                                   \
    looking_up = 1;                                                     \
    next = (type(*)(__VA_ARGS__))dlsym(RTLD_NEXT, name);                \
    looking_up = 0;                                                     \
  }

void* malloc(size_t size) {
  if (looking_up) return Early(size);
  FAIL_WITH(Hit(kMalloc, NULL, -1, size), NULL);
  NEXT_ALLOC(void*, "malloc", size_t);
  return next(size);
}

void* calloc(size_t count, size_t size) {
  if (looking_up) return Early(count * size);  /* the buffer starts zeroed */
  const size_t total = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
  FAIL_WITH(Hit(kMalloc, NULL, -1, total), NULL);
  NEXT_ALLOC(void*, "calloc", size_t, size_t);
  return next(count, size);
}

void* realloc(void* p, size_t size) {
  FAIL_WITH(Hit(kMalloc, NULL, -1, size), NULL);
  NEXT_ALLOC(void*, "realloc", void*, size_t);
  return next(p, size);
}

void free(void* p) {
  if (p == NULL || IsEarly(p)) return;
  NEXT_ALLOC(void, "free", void*);
  next(p);
}

int posix_memalign(void** out, size_t align, size_t size) {
  const int err = Hit(kMalloc, NULL, -1, size);
  if (err != 0) return err;
  NEXT_ALLOC(int, "posix_memalign", void**, size_t, size_t);
  return next(out, align, size);
}

void* aligned_alloc(size_t align, size_t size) {
  FAIL_WITH(Hit(kMalloc, NULL, -1, size), NULL);
  NEXT_ALLOC(void*, "aligned_alloc", size_t, size_t);
  return next(align, size);
}

void* memalign(size_t align, size_t size) {
  FAIL_WITH(Hit(kMalloc, NULL, -1, size), NULL);
  NEXT_ALLOC(void*, "memalign", size_t, size_t);
  return next(align, size);
}
