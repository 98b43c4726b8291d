// Test-only library, preloaded into a Node process, that bends the C library's directory calls the
// way real file systems rarely do. Configured once from the environment at load time:
//   DIR_FAULT_EIO_AFTER=N    after N entries (not counting "." and "..") have been handed out,
//                            the next readdir fails once with EIO without consuming an entry
//   DIR_FAULT_UNKNOWN=1      every entry comes back with d_type DT_UNKNOWN
//   DIR_FAULT_FSTATAT=name   fstatat of that name fails with ENOENT, as if it just vanished
//   DIR_FAULT_LONG=name      that entry comes back with a 256-byte name and no zero byte
//   DIR_FAULT_EMPTY=name     that entry comes back with an empty name
//   DIR_FAULT_DELAY_MS=N     every readdir sleeps N ms first
//   DIR_FAULT_FDOPENDIR=1    fdopendir fails with ENOMEM
// Unset variables leave the calls untouched.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

typedef struct dirent* (*readdir_fn)(DIR*);
typedef int (*fstatat_fn)(int, const char*, struct stat*, int);
typedef DIR* (*fdopendir_fn)(int);

static long eio_after = -1;
static int unknown_types;
static const char* fstatat_fail_name;
static const char* long_name;
static const char* empty_name;
static long delay_ms;
static int fdopendir_fails;

static long handed_out;  // entries handed out so far, touched with atomic builtins
static int eio_fired;

// Copies made here are what a modified entry is returned in; one per thread, like the stream's own.
static __thread struct dirent entry_copy;

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

__attribute__((constructor)) static void read_config(void) {
  const char* v;
  if ((v = getenv("DIR_FAULT_EIO_AFTER")) != NULL) eio_after = strtol(v, NULL, 10);
  if ((v = getenv("DIR_FAULT_UNKNOWN")) != NULL) unknown_types = strcmp(v, "1") == 0;
  fstatat_fail_name = getenv("DIR_FAULT_FSTATAT");
  long_name = getenv("DIR_FAULT_LONG");
  empty_name = getenv("DIR_FAULT_EMPTY");
  if ((v = getenv("DIR_FAULT_DELAY_MS")) != NULL) delay_ms = strtol(v, NULL, 10);
  if ((v = getenv("DIR_FAULT_FDOPENDIR")) != NULL) fdopendir_fails = strcmp(v, "1") == 0;
}

static int is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

static struct dirent* bend(struct dirent* entry) {
  if (entry == NULL) return NULL;
  const char* name = entry->d_name;
  if (!is_dot_or_dotdot(name)) __atomic_add_fetch(&handed_out, 1, __ATOMIC_SEQ_CST);
  int is_long = long_name != NULL && strcmp(name, long_name) == 0;
  int is_empty = empty_name != NULL && strcmp(name, empty_name) == 0;
  if (!unknown_types && !is_long && !is_empty) return entry;
  // The stream packs its records tightly, so copy only the header and the name itself.
  memcpy(&entry_copy, entry, offsetof(struct dirent, d_name));
  strcpy(entry_copy.d_name, name);
  if (unknown_types) entry_copy.d_type = DT_UNKNOWN;
  if (is_long) memset(entry_copy.d_name, 'x', sizeof entry_copy.d_name);
  if (is_empty) entry_copy.d_name[0] = '\0';
  return &entry_copy;
}

static struct dirent* faulty_readdir(DIR* dir, const char* symbol) {
  if (delay_ms > 0) {
    struct timespec pause = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
  }
  if (eio_after >= 0 && __atomic_load_n(&handed_out, __ATOMIC_SEQ_CST) >= eio_after &&
      !__atomic_exchange_n(&eio_fired, 1, __ATOMIC_SEQ_CST)) {
    errno = EIO;
    return NULL;
  }
  readdir_fn real;
  void* sym = next_symbol(symbol);
  memcpy(&real, &sym, sizeof real);
  return bend(real(dir));
}

struct dirent* readdir(DIR* dir) {
  return faulty_readdir(dir, "readdir");
}

struct dirent64* readdir64(DIR* dir) {
  // Same layout as struct dirent on the 64-bit systems this library is built for.
  return (struct dirent64*)faulty_readdir(dir, "readdir64");
}

static int faulty_fstatat(int fd, const char* path, struct stat* st, int flags, const char* symbol) {
  if (fstatat_fail_name != NULL && strcmp(path, fstatat_fail_name) == 0) {
    errno = ENOENT;
    return -1;
  }
  fstatat_fn real;
  void* sym = next_symbol(symbol);
  memcpy(&real, &sym, sizeof real);
  return real(fd, path, st, flags);
}

int fstatat(int fd, const char* path, struct stat* st, int flags) {
  return faulty_fstatat(fd, path, st, flags, "fstatat");
}

int fstatat64(int fd, const char* path, struct stat64* st, int flags) {
  return faulty_fstatat(fd, path, (struct stat*)st, flags, "fstatat64");
}

DIR* fdopendir(int fd) {
  if (fdopendir_fails) {
    errno = ENOMEM;
    return NULL;
  }
  fdopendir_fn real;
  void* sym = next_symbol("fdopendir");
  memcpy(&real, &sym, sizeof real);
  return real(fd);
}
