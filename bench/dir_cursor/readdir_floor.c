// Lists a directory with opendir/readdir and nothing else, timing each listing on the monotonic
// clock: the floor that the dir_cursor benchmark compares against. On Linux, "getdents" lists it
// with the getdents64 system call straight into a 64 KiB buffer instead, to show what skipping the
// C library's readdir would give.
//   dir_cursor_readdir_floor <directory> [repetitions|serve] [getdents]
// Prints one line per listing: "<entries> <nanoseconds> <directories>". With "serve" it lists once
// for every line read from standard input, so that a benchmark can time warm listings of a process
// started once, with no process started between them.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int is_dots(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

static int with_readdir(const char* path, long* entries, long* directories) {
  DIR* dir = opendir(path);
  if (dir == NULL) return -1;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (is_dots(e->d_name)) continue;
    (*entries)++;
    *directories += e->d_type == DT_DIR;  // the type is read, as the addon reads it
  }
  closedir(dir);
  return 0;
}

#ifdef __linux__
struct linux_dirent64_head {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

static int with_getdents(const char* path, long* entries, long* directories) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  static char buf[64 * 1024];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64_head* e = (struct linux_dirent64_head*)(buf + off);
      off += e->d_reclen;
      if (is_dots(e->d_name)) continue;
      (*entries)++;
      *directories += e->d_type == DT_DIR;
    }
  }
  close(fd);
  return 0;
}
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <directory> [repetitions] [getdents]\n", argv[0]);
    return 2;
  }
  const int serve = argc > 2 && strcmp(argv[2], "serve") == 0;
  int reps = argc > 2 && !serve ? atoi(argv[2]) : 1;
  int (*list)(const char*, long*, long*) = with_readdir;
  if (argc > 3 && strcmp(argv[3], "getdents") == 0) {
#ifdef __linux__
    list = with_getdents;
#else
    fprintf(stderr, "getdents: Linux only\n");
    return 2;
#endif
  }
  char line[64];
  for (int r = 0; serve ? fgets(line, sizeof line, stdin) != NULL : r < reps; r++) {
    long entries = 0;
    long directories = 0;
    long long t0 = now_ns();
    if (list(argv[1], &entries, &directories) != 0) {
      perror(argv[1]);
      return 1;
    }
    long long t1 = now_ns();
    printf("%ld %lld %ld\n", entries, t1 - t0, directories);
    fflush(stdout);
  }
  return 0;
}
