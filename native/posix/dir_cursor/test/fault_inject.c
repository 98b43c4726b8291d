// Test-only library, preloaded into a Node process, that bends the C library's directory calls the
// way real file systems rarely do: readdir, and the getdents64 system call as the addon makes it where
// it lists a descriptor without the stream (the C library's own readdir does not come through here). Configured
// once from the environment at load time:
//   DIR_FAULT_EIO_AFTER=N    after N entries (not counting "." and "..") have been handed out,
//                            the next readdir fails once with EIO without consuming an entry
//   DIR_FAULT_UNKNOWN=1      every entry comes back with d_type DT_UNKNOWN
//   DIR_FAULT_FSTATAT=name   the look-up of that name's type (fstatat, statx) fails with ENOENT, as
//                            if it just vanished
//   DIR_FAULT_RENAME=a=x/b=y entry a comes back named x, entry b named y ('/' separates the pairs,
//                            since no name holds it); a new name may be empty or up to 1100 bytes
//                            long, longer than any system's d_name, and is handed back as is
//   DIR_FAULT_DELAY_MS=N     every readdir sleeps N ms first; so does every getdents64, which then
//                            hands out one entry at a time
//   DIR_FAULT_FDOPENDIR=1    fdopendir fails with ENOMEM
//   DIR_FAULT_REOPEN_FAILS=N the first N openat(fd, ".") calls fail with EACCES, as a descriptor
//                            opened for search only or a sandbox would refuse them
// Unset variables leave the calls untouched.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef struct dirent* (*readdir_fn)(DIR*);
typedef int (*fstatat_fn)(int, const char*, struct stat*, int);
typedef DIR* (*fdopendir_fn)(int);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef long (*syscall_fn)(long, ...);
typedef int (*statx_fn)(int, const char*, int, unsigned int, struct statx*);

static long eio_after = -1;
static int unknown_types;
static const char* fstatat_fail_name;
enum { kMaxRenames = 16, kMaxNewName = 1100 };
static const char* rename_from[kMaxRenames];
static const char* rename_to[kMaxRenames];
static int renames;
static long delay_ms;
static int fdopendir_fails;
static long reopen_fails;  // touched with atomic builtins

static long handed_out;  // entries handed out so far, touched with atomic builtins
static int eio_fired;

// Copies made here are what a modified entry is returned in; one per thread, like the stream's own.
// Room for names longer than this system's d_name, as another system's d_name may hold.
static __thread union {
  struct dirent entry;
  char bytes[offsetof(struct dirent, d_name) + kMaxNewName + 1];
} entry_copy;

// The next definition of a function, the C library's own, stored into the function pointer at out
// (through memcpy, since ISO C has no cast from an object pointer to a function pointer).
static void next_function(const char* name, void* out, size_t size) {
  void* sym = dlsym(RTLD_NEXT, name);
  memcpy(out, &sym, size);
}

__attribute__((constructor)) static void read_config(void) {
  const char* v;
  if ((v = getenv("DIR_FAULT_EIO_AFTER")) != NULL) eio_after = strtol(v, NULL, 10);
  if ((v = getenv("DIR_FAULT_UNKNOWN")) != NULL) unknown_types = strcmp(v, "1") == 0;
  fstatat_fail_name = getenv("DIR_FAULT_FSTATAT");
  if ((v = getenv("DIR_FAULT_RENAME")) != NULL) {
    // Kept for the life of the process: the table points into this copy.
    char* pairs = strdup(v);
    for (char* pair = strtok(pairs, "/"); pair != NULL && renames < kMaxRenames; pair = strtok(NULL, "/")) {
      char* eq = strchr(pair, '=');
      if (eq == NULL || strlen(eq + 1) > kMaxNewName) continue;
      *eq = '\0';
      rename_from[renames] = pair;
      rename_to[renames] = eq + 1;
      renames++;
    }
  }
  if ((v = getenv("DIR_FAULT_DELAY_MS")) != NULL) delay_ms = strtol(v, NULL, 10);
  if ((v = getenv("DIR_FAULT_FDOPENDIR")) != NULL) fdopendir_fails = strcmp(v, "1") == 0;
  if ((v = getenv("DIR_FAULT_REOPEN_FAILS")) != NULL) reopen_fails = strtol(v, NULL, 10);
}

static int is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

static struct dirent* bend(struct dirent* entry) {
  if (entry == NULL) return NULL;
  const char* name = entry->d_name;
  if (!is_dot_or_dotdot(name)) __atomic_add_fetch(&handed_out, 1, __ATOMIC_SEQ_CST);
  const char* new_name = NULL;
  for (int i = 0; i < renames && new_name == NULL; i++) {
    if (strcmp(name, rename_from[i]) == 0) new_name = rename_to[i];
  }
  if (!unknown_types && new_name == NULL) return entry;
  // The stream packs its records tightly, so copy only the header and the name itself.
  const char* source = new_name != NULL ? new_name : name;
  memcpy(&entry_copy, entry, offsetof(struct dirent, d_name));
  memcpy(entry_copy.bytes + offsetof(struct dirent, d_name), source, strlen(source) + 1);
  if (unknown_types) entry_copy.entry.d_type = DT_UNKNOWN;
  return &entry_copy.entry;
}

static void pause_if_slow(void) {
  if (delay_ms > 0) {
    struct timespec pause = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
  }
}

// Whether the failure configured is due now; it fires once.
static int eio_now(void) {
  return eio_after >= 0 && __atomic_load_n(&handed_out, __ATOMIC_SEQ_CST) >= eio_after &&
         !__atomic_exchange_n(&eio_fired, 1, __ATOMIC_SEQ_CST);
}

static struct dirent* faulty_readdir(DIR* dir, const char* symbol) {
  pause_if_slow();
  if (eio_now()) {
    errno = EIO;
    return NULL;
  }
  readdir_fn real;
  next_function(symbol, &real, sizeof real);
  return bend(real(dir));
}

struct dirent* readdir(DIR* dir) {
  return faulty_readdir(dir, "readdir");
}

struct dirent64* readdir64(DIR* dir) {
  // Same layout as struct dirent on the 64-bit systems this library is built for.
  return (struct dirent64*)faulty_readdir(dir, "readdir64");
}

// The same faults on records read with getdents64: the real call reads into a buffer of our own, and
// the records are copied to the caller's, renamed and untyped as configured. Where fewer go out than
// came in (the caller's buffer is full, an entry at a time when slow, a failure due next), the
// descriptor is moved back to just after the last record handed out.
static ssize_t faulty_getdents64(syscall_fn real_syscall, int fd, void* buffer, size_t size) {
  pause_if_slow();
  if (eio_now()) {
    errno = EIO;
    return -1;
  }
  // Slow, it hands out an entry at a time, so it asks the system for little more than that.
  if (delay_ms > 0 && size > 1024) size = 1024;
  // From the heap, not thread-local: a large thread-local block in a preloaded library would make
  // every thread of the process bigger, and threads with small stacks would fail to start.
  char* own = malloc(size);
  if (own == NULL) {
    errno = ENOMEM;
    return -1;
  }
  const off_t start = lseek(fd, 0, SEEK_CUR);
  const ssize_t got = real_syscall(SYS_getdents64, fd, own, size);
  if (got <= 0) {
    free(own);
    return got;
  }
  size_t out = 0;
  off_t resume = start;
  ssize_t at = 0;
  while (at < got) {
    const struct dirent64* in = (const struct dirent64*)(own + at);
    const char* name = in->d_name;
    for (int i = 0; i < renames; i++) {
      if (strcmp(in->d_name, rename_from[i]) == 0) {
        name = rename_to[i];
        break;
      }
    }
    const size_t head = offsetof(struct dirent64, d_name);
    const size_t record = (head + strlen(name) + 1 + 7) & ~(size_t)7;
    if (out + record > size) break;
    struct dirent64* copy = (struct dirent64*)((char*)buffer + out);
    memcpy(copy, in, head);
    memcpy((char*)copy + head, name, strlen(name) + 1);
    copy->d_reclen = (unsigned short)record;
    if (unknown_types) copy->d_type = DT_UNKNOWN;
    out += record;
    at += in->d_reclen;
    resume = in->d_off;
    if (is_dot_or_dotdot(in->d_name)) continue;
    const long now = __atomic_add_fetch(&handed_out, 1, __ATOMIC_SEQ_CST);
    if (delay_ms > 0 || (eio_after >= 0 && now >= eio_after && !__atomic_load_n(&eio_fired, __ATOMIC_SEQ_CST))) break;
  }
  if (at < got) lseek(fd, resume, SEEK_SET);
  free(own);
  return (ssize_t)out;
}

// The addon makes getdents64 as a system call; every other call goes through untouched. As the C
// library's own syscall does, six arguments are taken whatever the call uses: the last may lie past
// what the caller passed on its stack, which the address sanitizer would take for a fault.
__attribute__((no_sanitize("address"))) long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; i++) a[i] = va_arg(ap, long);
  va_end(ap);
  syscall_fn real;
  next_function("syscall", &real, sizeof real);
  if (number == SYS_getdents64) return faulty_getdents64(real, (int)a[0], (void*)a[1], (size_t)a[2]);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int statx(int fd, const char* path, int flags, unsigned int mask, struct statx* st) {
  if (fstatat_fail_name != NULL && strcmp(path, fstatat_fail_name) == 0) {
    errno = ENOENT;
    return -1;
  }
  statx_fn real;
  next_function("statx", &real, sizeof real);
  return real(fd, path, flags, mask, st);
}

static int faulty_fstatat(int fd, const char* path, struct stat* st, int flags, const char* symbol) {
  if (fstatat_fail_name != NULL && strcmp(path, fstatat_fail_name) == 0) {
    errno = ENOENT;
    return -1;
  }
  fstatat_fn real;
  next_function(symbol, &real, sizeof real);
  return real(fd, path, st, flags);
}

int fstatat(int fd, const char* path, struct stat* st, int flags) {
  return faulty_fstatat(fd, path, st, flags, "fstatat");
}

int fstatat64(int fd, const char* path, struct stat64* st, int flags) {
  return faulty_fstatat(fd, path, (struct stat*)st, flags, "fstatat64");
}

static int refuse_reopen(const char* path) {
  if (strcmp(path, ".") != 0) return 0;
  long left = __atomic_load_n(&reopen_fails, __ATOMIC_SEQ_CST);
  while (left > 0) {
    if (__atomic_compare_exchange_n(&reopen_fails, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return 1;
  }
  return 0;
}

static int faulty_openat(int fd, const char* path, int flags, mode_t mode, const char* symbol) {
  if (refuse_reopen(path)) {
    errno = EACCES;
    return -1;
  }
  openat_fn real;
  next_function(symbol, &real, sizeof real);
  return real(fd, path, flags, mode);
}

// The mode argument is there only when the call may create a file.
#define MODE_ARGUMENT(flags, mode)                                   \
  do {                                                               \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                         \
      va_list args;                                                  \
      va_start(args, flags);                                         \
      (mode) = va_arg(args, mode_t);                                 \
      va_end(args);                                                  \
    }                                                                \
  } while (0)

int openat(int fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return faulty_openat(fd, path, flags, mode, "openat");
}

int openat64(int fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return faulty_openat(fd, path, flags, mode, "openat64");
}

DIR* fdopendir(int fd) {
  if (fdopendir_fails) {
    errno = ENOMEM;
    return NULL;
  }
  fdopendir_fn real;
  next_function("fdopendir", &real, sizeof real);
  return real(fd);
}
