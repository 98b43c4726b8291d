#pragma once
// Native-messaging framing: a 4-byte little-endian length, then that many payload bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records.h"
#include "result.h"

namespace host {

inline constexpr uint32_t kMaxInboundFrame = 1048576;
// Browsers refuse a longer message from a host (and the extension gets only a generic error), so no
// reply frame is ever written longer than this.
inline constexpr uint32_t kMaxOutboundFrame = 1048576;
inline constexpr std::string_view kReplyTooLarge = "reply too large to send";

// The result of one read or write call on a stream: bytes moved, or an errno value.
struct IoResult {
  size_t n = 0;
  int err = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; n == 0 with err == 0 is the end of the stream.
  virtual IoResult read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes up to data.size() bytes in one call.
  virtual IoResult write(std::span<const char> data) = 0;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult read(std::span<char> buf) override;

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult write(std::span<const char> data) override;
  // Whether any byte has gone out: a reply started can no longer be replaced by another.
  bool wroteAny() const { return wrote_; }

 private:
  int fd_;
  bool wrote_ = false;
};

// What goes out for a reply: its encoded payload, or, when that would exceed kMaxOutboundFrame,
// the payload of the failure reply that stands in for it (`replaced`). The stand-in keeps the port
// and the flavor, but drops the flavor when even it would not fit.
struct ReplyPayload {
  std::string bytes;
  bool replaced = false;
};
ReplyPayload fitReply(reply r);

Result<std::string> readFrame(Reader& reader);
// Writes the length, then the payload; a payload over kMaxOutboundFrame is never passed in.
std::optional<Failure> writePayload(Writer& writer, std::string_view payload);
// Writes the frame fitReply gives for the reply.
std::optional<Failure> writeFrame(Writer& writer, reply r);

}  // namespace host
