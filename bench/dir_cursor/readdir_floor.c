// Lists a directory with opendir/readdir and nothing else, timing each listing on the monotonic
// clock: the floor that the dir_cursor benchmark compares against.
//   dir_cursor_readdir_floor <directory> [repetitions]
// Prints one line per listing: "<entries> <nanoseconds> <directories>".
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <directory> [repetitions]\n", argv[0]);
    return 2;
  }
  int reps = argc > 2 ? atoi(argv[2]) : 1;
  for (int r = 0; r < reps; r++) {
    long long t0 = now_ns();
    DIR* dir = opendir(argv[1]);
    if (dir == NULL) {
      perror("opendir");
      return 1;
    }
    long entries = 0;
    long directories = 0;  // the type is read, as the addon reads it
    struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      entries++;
      directories += e->d_type == DT_DIR;
    }
    closedir(dir);
    long long t1 = now_ns();
    printf("%ld %lld %ld\n", entries, t1 - t0, directories);
  }
  return 0;
}
