#include "frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "json.h"

namespace host {

IoResult FdReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return {static_cast<size_t>(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

IoResult FdWriter::write(std::span<const char> data) {
  for (;;) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) return {static_cast<size_t>(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

namespace {

// Fills buf completely. Fails with "EOF" when the stream ends before any byte and "unexpected EOF"
// when it ends part-way.
std::optional<Failure> readFull(Reader& reader, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = reader.read(buf.subspan(got));
    if (r.err != 0) return Failure{std::string("read: ") + std::strerror(r.err)};
    if (r.n == 0) return Failure{got == 0 ? "EOF" : "unexpected EOF"};
    got += r.n;
  }
  return std::nullopt;
}

std::optional<Failure> writeFull(Writer& writer, std::span<const char> data) {
  while (!data.empty()) {
    IoResult r = writer.write(data);
    if (r.err != 0) return Failure{std::string("write: ") + std::strerror(r.err)};
    if (r.n == 0) return Failure{"write: no progress"};
    data = data.subspan(r.n);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> readFrame(Reader& reader) {
  char header[4];
  if (auto f = readFull(reader, header)) return *f;
  uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>(header[0])) |
                    static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 8 |
                    static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 16 |
                    static_cast<uint32_t>(static_cast<unsigned char>(header[3])) << 24;
  if (length > kMaxInboundFrame) {
    return Failure{"frame of " + std::to_string(length) + " bytes exceeds the limit"};
  }
  // Sized exactly once, after the limit check; resize_and_overwrite would skip the zero fill but
  // the fill is cheap next to the read.
  std::string payload(length, '\0');
  if (auto f = readFull(reader, payload)) return *f;
  return payload;
}

std::optional<Failure> writeFrame(Writer& writer, reply r) {
  const std::string payload = encodeReply(r);
  const uint32_t length = static_cast<uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                          static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
  if (auto f = writeFull(writer, header)) return f;
  return writeFull(writer, payload);
}

}  // namespace host
