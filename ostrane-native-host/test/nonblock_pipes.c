// Test helper: runs a program with its standard input and output on pipes whose ends on the
// program's side are non-blocking, as some parents hand them over, and relays them to our own.
//
//   nonblock_pipes STDIN_DELAY_MS STDOUT_DELAY_MS PROGRAM [ARG...]
//
// All of our standard input is read first, then handed to the program STDIN_DELAY_MS after it
// starts (so its first read finds the pipe empty). Its output is drained only STDOUT_DELAY_MS after
// the first byte appears (so a large answer fills the pipe). Exits with the program's exit status.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) return 125;
  signal(SIGPIPE, SIG_IGN);  // the program may be gone before it takes its input
  const long stdin_delay = strtol(argv[1], NULL, 10);
  const long stdout_delay = strtol(argv[2], NULL, 10);

  size_t size = 0, cap = 1 << 16;
  char* input = malloc(cap);
  for (;;) {
    if (size == cap && (input = realloc(input, cap *= 2)) == NULL) return 125;
    ssize_t n = read(0, input + size, cap - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 125;
    if (n == 0) break;
    size += (size_t)n;
  }

  // pipe and fcntl rather than pipe2, which not every system has (macOS lacks it). Nothing else
  // runs in this process, so the moment before close-on-exec is set cannot leak a descriptor.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 125;
  for (int i = 0; i < 2; i++) {
    if (fcntl(in[i], F_SETFD, FD_CLOEXEC) != 0 || fcntl(out[i], F_SETFD, FD_CLOEXEC) != 0) return 125;
  }
  // Only the program's ends: each end of a pipe is its own open file description.
  if (fcntl(in[0], F_SETFL, O_NONBLOCK) != 0 || fcntl(out[1], F_SETFL, O_NONBLOCK) != 0) return 125;

  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(125);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);

  sleep_ms(stdin_delay);
  (void)write_all(in[1], input, size);
  close(in[1]);

  struct pollfd p = {out[0], POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  sleep_ms(stdout_delay);
  char buf[65536];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (write_all(1, buf, (size_t)n) != 0) break;
  }
  close(out[0]);

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 125;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
