// Drives the host's input path on arbitrary bytes: the frame reader over an in-memory stream, the
// three record decoders on the payload, the reply writer on what they decoded, and the pairing body
// writer. Besides the sanitizers, it checks the properties the rest of the host relies on.
//
// Input layout: byte 0 picks the read size the stream hands out; the rest is the stream.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "frame.h"
#include "json_oracle.h"
#include "json_read.h"
#include "json_write.h"

namespace {

using namespace host;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "host_fuzz: %s\n", what);
    std::abort();
  }
}

class MemReader final : public Reader {
 public:
  MemReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  IoResult read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, 0};
  }
  size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Independent of the code under test: the Unicode table of well-formed sequences, whole text.
bool wellFormedUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      lo = b == 0xE0 ? 0xA0 : 0x80;
      hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      lo = b == 0xF0 ? 0x90 : 0x80;
      hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (size_t k = 2; k < n; ++k) {
      const auto bk = static_cast<unsigned char>(s[i + k]);
      if (bk < 0x80 || bk > 0xBF) return false;
    }
    i += n;
  }
  return true;
}

void checkFrame(std::string_view stream, const Result<std::string>& frame, size_t consumed) {
  if (stream.empty()) {
    check(!frame.ok() && frame.error() == "EOF", "empty stream must read as EOF");
    return;
  }
  if (stream.size() < 4) {
    check(!frame.ok() && frame.error() == "unexpected EOF", "short header must read as unexpected EOF");
    return;
  }
  uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(stream[i]);
  if (length > kMaxInboundFrame) {
    check(!frame.ok() && frame.error() == "frame of " + std::to_string(length) + " bytes exceeds the limit",
          "oversized frame must be refused with its length");
    check(consumed == 4, "an oversized frame's payload must not be read");
    return;
  }
  const size_t available = stream.size() - 4;
  if (available >= length) {
    check(frame.ok() && frame.value() == stream.substr(4, length), "a complete frame must read whole");
    check(consumed == 4 + length, "bytes after the frame must stay unread");
  } else {
    check(!frame.ok() && frame.error() == (available == 0 ? "EOF" : "unexpected EOF"),
          "a short payload must read as EOF or unexpected EOF");
  }
}

// The reply must be a strict JSON object with the members in order, each text intact.
void checkReply(const reply& r) {
  const std::string out = encodeReply(r);
  for (unsigned char c : out)
    check(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte the table escapes");
  check(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos,
        "raw line or paragraph separator");
  check(wellFormedUtf8(out), "reply is not well-formed UTF-8");

  auto j = nlohmann::ordered_json::parse(out, nullptr, false);
  check(!j.is_discarded() && j.is_object(), "reply does not parse as an object");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want{"ok"};
  if (!r.Token.empty()) want.push_back("token");
  if (r.Port != 0) want.push_back("port");
  if (!r.Error.empty()) want.push_back("error");
  if (!r.Flavor.empty()) want.push_back("flavor");
  check(keys == want, "reply members wrong or out of order");
  check(j["ok"].get<bool>() == r.Ok, "ok");
  if (r.Port != 0) check(j["port"].is_number_integer() && j["port"].get<int64_t>() == r.Port, "port");

  // Texts that were well-formed come back byte for byte, through the library and through our own
  // reader; ill-formed ones come back well-formed and then stay fixed.
  const std::array<oracle::FieldSpec, 4> fields{{{"token"}, {"error"}, {"flavor"}, {"port", true}}};
  const oracle::Outcome back = oracle::actual(out, fields);
  check(back.ok, "reply does not re-decode");
  const std::array<const std::string*, 3> texts{&r.Token, &r.Error, &r.Flavor};
  for (size_t f = 0; f < 3; ++f) {
    const std::string& t = *texts[f];
    if (!t.empty())
      check(j[std::string(fields[f].key)].get<std::string>() == back.texts[f], "library and reader differ");
    if (wellFormedUtf8(t)) {
      check(back.texts[f] == t, "well-formed text changed on the way");
    } else {
      check(wellFormedUtf8(back.texts[f]), "replacement left ill-formed bytes");
      const oracle::Outcome again = oracle::actual(encodeReply({.Error = back.texts[f]}), fields);
      check(again.ok && again.texts[1] == back.texts[f], "replaced text not stable");
    }
  }
  check(back.ints[3] == r.Port, "port did not re-decode");
}

void checkPairingBody(std::string_view secret) {
  const std::string body = pairingBody(secret);
  check(body.starts_with("{\"secret\":\"") && body.ends_with("\"}"), "pairing body shape");
  check(wellFormedUtf8(body), "pairing body is not well-formed UTF-8");
  for (unsigned char c : body) check(c >= 0x20 && c != 0x7F, "raw control byte in pairing body");
  auto j = nlohmann::json::parse(body, nullptr, false);
  check(!j.is_discarded() && j.is_object() && j.size() == 1, "pairing body does not parse");
  const std::string got = j["secret"].get<std::string>();
  if (wellFormedUtf8(secret)) check(got == secret, "secret changed on the way");
  const std::array<oracle::FieldSpec, 1> fields{{{"secret"}}};
  const oracle::Outcome back = oracle::actual(body, fields);
  check(back.ok && back.texts[0] == got, "library and reader differ on the pairing body");
}

void checkDecoders(std::string_view payload) {
  auto req = decodeRequest(payload);
  auto cfg = decodeConfig(payload);
  auto ans = decodePairingAnswer(payload);

  // Syntax does not depend on the fields: with none, only syntax and the top-level type can fail.
  std::string syntaxError;
  const oracle::Outcome bare = oracle::actual(payload, {}, &syntaxError);
  for (const std::string* e : {req.ok() ? nullptr : &req.error(), cfg.ok() ? nullptr : &cfg.error(),
                               ans.ok() ? nullptr : &ans.error()}) {
    if (e == nullptr) {
      check(bare.ok, "a record decoded where the bare document fails");
      continue;
    }
    check(!e->empty(), "empty failure text");
    // A record may meet a wrong type before the fault that fails the bare document.
    if (!bare.ok)
      check(*e == syntaxError || e->starts_with("JSON: "), "a syntax failure depends on the fields");
    if (bare.ok) check(e->starts_with("JSON: "), "type failure must not read as a syntax failure");
  }
  if (req.ok()) check(wellFormedUtf8(req.value().Kind), "decoded kind is ill-formed");
  if (cfg.ok())
    check(wellFormedUtf8(cfg.value().Secret) && wellFormedUtf8(cfg.value().Flavor), "config text");
  if (ans.ok()) check(wellFormedUtf8(ans.value().Token), "decoded token is ill-formed");

  // Where the library accepts the document, its view under the rules must agree with ours.
  const oracle::View view = oracle::view(payload);
  if (view.valid) {
    check(bare.ok || syntaxError == "JSON: top-level value is not an object", "valid JSON refused");
    const std::array<oracle::FieldSpec, 3> cfgFields{{{"port", true}, {"secret"}, {"flavor"}}};
    check(oracle::actual(payload, cfgFields) == oracle::expected(view, cfgFields),
          "config differs from oracle");
    const std::array<oracle::FieldSpec, 1> kindField{{{"kind"}}};
    check(oracle::actual(payload, kindField) == oracle::expected(view, kindField),
          "request differs from oracle");
  }

  reply r;
  r.Ok = payload.size() % 2 == 0;
  if (req.ok()) r.Token = req.value().Kind;
  if (ans.ok() && r.Token.empty()) r.Token = ans.value().Token;
  if (cfg.ok()) {
    r.Port = cfg.value().Port;
    r.Error = cfg.value().Secret;
    r.Flavor = cfg.value().Flavor;
  }
  checkReply(r);
  checkPairingBody(r.Error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 8 == 0 ? SIZE_MAX : data[0] % 8;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  MemReader reader(stream, chunk);
  const Result<std::string> frame = readFrame(reader);
  checkFrame(stream, frame, reader.consumed());

  // Without a readable frame the stream itself is decoded, so the decoders see every input.
  const std::string_view payload = frame.ok() ? std::string_view(frame.value()) : stream;
  checkDecoders(payload);

  // Raw bytes straight into the writers, ill-formed UTF-8 and all.
  checkReply({.Ok = true, .Token = std::string(payload), .Port = static_cast<int64_t>(size) - 3});
  checkPairingBody(payload);
  return 0;
}
