#include "frame.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "json_write.h"

namespace host {

namespace {

// The parent may hand the streams over non-blocking: then wait until the descriptor is ready
// instead of failing. Returns 0, or poll's errno; a hang-up or error shows in the next call.
int awaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

IoResult FdReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return {static_cast<size_t>(n), 0};
    const int err = errno;
    if (wouldBlock(err)) {
      if (int failed = awaitReady(fd_, POLLIN)) return {0, failed};
    } else if (err != EINTR) {
      return {0, err};
    }
  }
}

IoResult FdWriter::write(std::span<const char> data) {
  for (;;) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) wrote_ = true;
    if (n >= 0) return {static_cast<size_t>(n), 0};
    const int err = errno;
    if (wouldBlock(err)) {
      if (int failed = awaitReady(fd_, POLLOUT)) return {0, failed};
    } else if (err != EINTR) {
      return {0, err};
    }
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

ReplyPayload fitReply(reply r) {
  std::string bytes = encodeReply(r);
  if (bytes.size() <= kMaxOutboundFrame) return {std::move(bytes), false};
  reply standIn;
  standIn.Port = r.Port;
  standIn.Error = kReplyTooLarge;
  standIn.Flavor = std::move(r.Flavor);
  bytes = encodeReply(standIn);
  if (bytes.size() > kMaxOutboundFrame) {
    // Only the flavor can be long here: the port is a number and the text is fixed.
    standIn.Flavor.clear();
    bytes = encodeReply(standIn);
  }
  return {std::move(bytes), true};
}

std::optional<Failure> writePayload(Writer& writer, std::string_view payload) {
  const uint32_t length = static_cast<uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                          static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
  if (auto f = writeFull(writer, header)) return f;
  return writeFull(writer, payload);
}

std::optional<Failure> writeFrame(Writer& writer, reply r) {
  return writePayload(writer, fitReply(std::move(r)).bytes);
}

}  // namespace host
