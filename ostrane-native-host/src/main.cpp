// The browser starts this program with its standard streams joined to the extension's port:
// one framed request in, one framed reply out, exit status 0 only when a token was delivered.

#include <csignal>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "run.h"

namespace {

// A whole reply frame made at compile time, so that answering needs no memory of its own.
template <size_t N>
struct FixedReply {
  char bytes[4 + N - 1];
  consteval explicit FixedReply(const char (&payload)[N]) : bytes{} {
    constexpr size_t length = N - 1;
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    for (size_t i = 0; i < length; ++i) bytes[4 + i] = payload[i];
  }
};

constexpr FixedReply kOutOfMemory(R"({"ok":false,"error":"out of memory"})");
constexpr FixedReply kInternalError(R"({"ok":false,"error":"internal error"})");

// Writes what it can of a fixed reply; the outcome is ignored, as for any reply.
void answerFixed(host::FdWriter& out, std::span<const char> frame) {
  if (out.wroteAny()) return;  // a reply has started: adding another would corrupt the stream
  while (!frame.empty()) {
    host::IoResult r = out.write(frame);
    if (r.err != 0 || r.n == 0) return;
    frame = frame.subspan(r.n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must not kill us before run() decides the exit status.
  std::signal(SIGPIPE, SIG_IGN);
  host::FdWriter out(1);
  // Nothing may end the process without its one reply: no failure to allocate, nor anything else
  // unforeseen, escapes as an abort (and its message on standard error).
  try {
    // Facts about the start must be taken before anything can change the working directory.
    host::ProcessFacts facts = host::captureProcessFacts();
    std::vector<std::string> args(argv, argv + argc);
    host::FdReader in(0);
    return host::run(in, out, args, facts);
  } catch (const std::bad_alloc&) {
    answerFixed(out, kOutOfMemory.bytes);
  } catch (...) {
    answerFixed(out, kInternalError.bytes);
  }
  return 1;
}
