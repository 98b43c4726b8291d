#include "frame.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "json_write.h"

namespace host {
namespace {

// Hands out its bytes a few at a time, to exercise the read loops.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk, int failAfter = -1)
      : data_(std::move(data)), chunk_(chunk), failAfter_(failAfter) {}
  IoResult read(std::span<char> buf) override {
    if (failAfter_ >= 0 && pos_ >= static_cast<size_t>(failAfter_)) return {0, EIO};
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, 0};
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  int failAfter_;
  size_t pos_ = 0;
};

class RecordingWriter final : public Writer {
 public:
  explicit RecordingWriter(size_t chunk = SIZE_MAX, int err = 0) : chunk_(chunk), err_(err) {}
  IoResult write(std::span<const char> data) override {
    ++calls;
    if (err_) return {0, err_};
    size_t n = std::min(chunk_, data.size());
    out.append(data.data(), n);
    return {n, 0};
  }
  std::string out;
  int calls = 0;

 private:
  size_t chunk_;
  int err_;
};

std::string header(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

TEST(ReadFrame, FailuresAndLimits) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {std::string("\x02\x00", 2), "unexpected EOF"},
      {header(10) + "abc", "unexpected EOF"},
      {header(10), "EOF"},
      {header(1048577) + "x", "frame of 1048577 bytes exceeds the limit"},
      {"\xff\xff\xff\xff", "frame of 4294967295 bytes exceeds the limit"},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.input, 3);
    Result<std::string> got = readFrame(r);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(ReadFrame, OverLimitReadsNoPayload) {
  ChunkReader r(header(1048577) + std::string(100, 'x'), 1000);
  EXPECT_FALSE(readFrame(r).ok());
  EXPECT_EQ(r.consumed(), 4u);
}

TEST(ReadFrame, PayloadsAndTrailingBytesLeftUnread) {
  for (uint32_t n : {0u, 1u, 17u, 1048576u}) {
    std::string payload(n, 'p');
    ChunkReader r(header(n) + payload + "NEXT", 4096);
    Result<std::string> got = readFrame(r);
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_EQ(got.value(), payload);
    EXPECT_EQ(r.consumed(), 4u + n);
  }
}

TEST(ReadFrame, ReadErrorIsReportedUnchanged) {
  ChunkReader r(header(8) + "12345678", 2, 4);
  Result<std::string> got = readFrame(r);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("Input/output error"), std::string::npos) << got.error();
}

TEST(WriteFrame, HeaderThenPayloadRepeatingPartialWrites) {
  reply rep;
  rep.Error = "unsupported request";
  RecordingWriter w(5);
  EXPECT_FALSE(writeFrame(w, rep).has_value());
  EXPECT_EQ(w.out, std::string("\x2a\x00\x00\x00", 4) + R"({"ok":false,"error":"unsupported request"})");
}

TEST(WriteFrame, FailedHeaderWriteStopsThere) {
  RecordingWriter w(SIZE_MAX, EPIPE);
  auto failure = writeFrame(w, reply{});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(w.calls, 1);
  EXPECT_NE(failure->text.find("Broken pipe"), std::string::npos);
}

// Browsers refuse a longer message from a host, so none goes out: a failure reply stands in, and
// the stand-in fits too, by dropping the flavor when nothing else would do.
TEST(FitReply, NothingLongerThanTheLimitGoesOut) {
  const std::string tokenHead = R"({"ok":true,"token":")", tokenTail = R"(","port":8080,"flavor":"dev"})";
  const size_t exactToken = kMaxOutboundFrame - tokenHead.size() - tokenTail.size();
  const std::string standInHead = R"({"ok":false,"port":8080,"error":"reply too large to send")";
  const std::string standIn = standInHead + R"(,"flavor":"dev"})";
  const size_t exactFlavor = kMaxOutboundFrame - standInHead.size() - std::string(R"(,"flavor":""})").size();
  const auto token = [](size_t n, char c = 't') {
    return reply{.Ok = true, .Token = std::string(n, c), .Port = 8080, .Flavor = "dev"};
  };
  const auto notRunning = [](std::string flavor) {
    return reply{
        .Ok = false, .Port = 8080, .Error = "desktop app is not running", .Flavor = std::move(flavor)};
  };
  struct Case {
    const char* name;
    reply r;
    std::string want;  // empty: the reply's own encoding
  } cases[] = {
      {"token reply of exactly the limit", token(exactToken), ""},
      {"token reply one byte over", token(exactToken + 1), standIn},
      {"token only its escapes make too long", token(200000, '<'), standIn},
      {"stand-in with its flavor exactly at the limit", notRunning(std::string(exactFlavor, 'f')),
       standInHead + R"(,"flavor":")" + std::string(exactFlavor, 'f') + "\"}"},
      {"stand-in one byte over drops the flavor", notRunning(std::string(exactFlavor + 1, 'f')),
       standInHead + "}"},
      {"flavor only its escapes make too long", notRunning(std::string(200000, '>')), standInHead + "}"},
      {"no port before the configuration is read", reply{.Error = std::string(kMaxOutboundFrame, 'e')},
       R"({"ok":false,"error":"reply too large to send"})"},
  };
  for (const auto& c : cases) {
    const ReplyPayload got = fitReply(c.r);
    EXPECT_EQ(got.replaced, !c.want.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(got.bytes, encodeReply(c.r)) << c.name;
    } else {
      EXPECT_EQ(got.bytes, c.want) << c.name;
    }
    EXPECT_LE(got.bytes.size(), kMaxOutboundFrame) << c.name;
  }
  EXPECT_EQ(fitReply(token(exactToken)).bytes.size(), kMaxOutboundFrame);
}

TEST(WriteFrame, AnOversizedReplyGoesOutAsItsStandIn) {
  RecordingWriter w;
  EXPECT_FALSE(writeFrame(w, reply{.Ok = true, .Token = std::string(kMaxOutboundFrame, 't')}).has_value());
  const std::string standIn = R"({"ok":false,"error":"reply too large to send"})";
  EXPECT_EQ(w.out, header(static_cast<uint32_t>(standIn.size())) + standIn);
}

}  // namespace
}  // namespace host
