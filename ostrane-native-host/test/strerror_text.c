// Prints the C library's strerror text for each errno number given, one line each: what the host
// prints for a system failure, for the package's reader to be compared with.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) printf("%s\n", strerror(atoi(argv[i])));
  return 0;
}
