// The browser starts this program with its standard streams joined to the extension's port:
// one framed request in, one framed reply out, exit status 0 only when a token was delivered.

#include <csignal>
#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
  // Facts about the start must be taken before anything can change the working directory.
  host::ProcessFacts facts = host::captureProcessFacts();
  // A closed standard output must not kill us before run() decides the exit status.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  host::FdReader in(0);
  host::FdWriter out(1);
  return host::run(in, out, args, facts);
}
