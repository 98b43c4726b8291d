#include "json_write.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json_read.h"
#include "unicode_print.h"
#include "utf8_text.h"

namespace host {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

// --- Reply encoding --------------------------------------------------------------------------------

TEST(JsonReply, ExactForms) {
  struct Case {
    reply r;
    std::string want;
  };
  const Case cases[] = {
      {{.Ok = false}, R"({"ok":false})"},
      {{.Ok = true}, R"({"ok":true})"},
      {{.Ok = false, .Error = "unsupported request"}, R"({"ok":false,"error":"unsupported request"})"},
      {{.Ok = true, .Token = "t0k", .Port = 8080, .Flavor = "beta"},
       R"({"ok":true,"token":"t0k","port":8080,"flavor":"beta"})"},
      {{.Ok = false, .Port = 8080, .Error = "desktop app is not running"},
       R"({"ok":false,"port":8080,"error":"desktop app is not running"})"},
      {{.Ok = false, .Token = "a", .Port = -1, .Error = "b", .Flavor = "c"},
       R"({"ok":false,"token":"a","port":-1,"error":"b","flavor":"c"})"},
      {{.Ok = true, .Port = std::numeric_limits<int64_t>::min()},
       R"({"ok":true,"port":-9223372036854775808})"},
      {{.Ok = true, .Port = std::numeric_limits<int64_t>::max()},
       R"({"ok":true,"port":9223372036854775807})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeReply(c.r), c.want);
  EXPECT_EQ(encodeReply({.Ok = false, .Error = "unsupported request"}).size(), 42u);
}

TEST(JsonReply, EscapeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"\"\\", R"(\"\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\0\x01\x1f"s, R"(\u0000\u0001\u001f)"},
      {"<a>&</a>", R"(\u003ca\u003e\u0026\u003c/a\u003e)"},
      {"\x7f", "\x7f"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"(\u2028|\u2029)"},
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},  // U+202A, next to them, stays raw
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {kFffd, kFffd},
      {"\xFF", R"(\ufffd)"},
      {"a\xE2\x82z", R"(a\ufffd\ufffdz)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xC0\xAF", R"(\ufffd\ufffd)"},
      {"\xE2\x80", R"(\ufffd\ufffd)"},  // a truncated U+2028 at the end
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(encodeReply({.Ok = false, .Error = text}), R"({"ok":false,"error":")" + want + "\"}")
        << ::testing::PrintToString(text);
  }
}

// Whatever the texts hold, a strict parser reads the reply back, and well-formed texts come back
// unchanged.
TEST(JsonReply, ParsesBack) {
  const std::string texts[] = {"a<b>&c\"\\/\n\x01\x7f", "\xE2\x80\xA8\xE2\x80\xA9", "\xF4\x8F\xBF\xBF",
                               "x\xFFy\xC0\xAFz"};
  for (const auto& t : texts) {
    const std::string out = encodeReply({.Ok = true, .Token = t, .Port = 1, .Error = t, .Flavor = t});
    auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    const std::string back = j["token"].get<std::string>();
    if (t.find('\xFF') == std::string::npos) {
      EXPECT_EQ(back, t);
    } else {
      EXPECT_EQ(back, "x" + kFffd + "y" + kFffd + kFffd + "z");
    }
    EXPECT_EQ(j["flavor"], j["error"]);
  }
}

// --- Pairing body ----------------------------------------------------------------------------------

TEST(JsonPairingBody, EscapeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc123", "abc123"},
      {"", ""},
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\x07", R"(\u0007)"},
      {"\0\x1f\x7f"s, R"(\u0000\u001f\u007f)"},
      {" /<>&'", " /<>&'"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                    // letter
      {"e\xCC\x81", "e\xCC\x81"},                        // combining mark
      {"\xC2\xA0", R"(\u00a0)"},                         // no-break space (Zs)
      {"\xE3\x80\x80", R"(\u3000)"},                     // ideographic space (Zs)
      {"\xC2\x85", R"(\u0085)"},                         // C1 control
      {"\xC2\xAD", R"(\u00ad)"},                         // soft hyphen (Cf)
      {"\xE2\x80\x8B", R"(\u200b)"},                     // zero width space (Cf)
      {"\xE2\x80\xA8", R"(\u2028)"},                     // line separator (Zl)
      {"\xEE\x80\x80", R"(\ue000)"},                     // private use
      {"\xCD\xB8", R"(\u0378)"},                         // unassigned
      {"\xEF\xBF\xBF", R"(\uffff)"},                     // noncharacter
      {"\xE2\x82\xAC\xC2\xA7", "\xE2\x82\xAC\xC2\xA7"},  // currency symbol, punctuation
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                  // U+FFFD is a symbol
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // emoji (So)
      {"\xF0\x9D\x9F\x8E", "\xF0\x9D\x9F\x8E"},          // mathematical digit (Nd)
      {"\xF3\xA0\x80\x81", R"(\udb40\udc01)"},           // language tag (Cf), above U+FFFF
      {"\xF4\x8F\xBF\xBF", R"(\udbff\udfff)"},           // U+10FFFF
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},          // U+10000, a letter
      {"a\xFF"
       "b",
       R"(a\ufffdb)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
  };
  for (const auto& [secret, want] : cases) {
    EXPECT_EQ(pairingBody(secret), R"({"secret":")" + want + "\"}") << ::testing::PrintToString(secret);
  }
}

TEST(JsonPairingBody, PrintableTableEdges) {
  EXPECT_TRUE(isPrintable(U' '));
  EXPECT_TRUE(isPrintable(U'~'));
  EXPECT_FALSE(isPrintable(0x7F));
  EXPECT_FALSE(isPrintable(0xD800));
  EXPECT_FALSE(isPrintable(0x110000));
  EXPECT_FALSE(isPrintable(0xFFFFFFFF));
  EXPECT_TRUE(isPrintable(0x30000));  // CJK extension G, assigned in Unicode 13
}

// A real JSON parser on the other side recovers every well-formed secret exactly, and the body has
// no white space and no raw control or format characters.
TEST(JsonPairingBody, RoundTripsThroughParsers) {
  std::mt19937 rng(2024);
  auto pick = [&](char32_t lo, char32_t hi) { return std::uniform_int_distribution<char32_t>(lo, hi)(rng); };
  for (int i = 0; i < 3000; ++i) {
    std::string secret;
    const int n = static_cast<int>(pick(1, 24));
    for (int k = 0; k < n; ++k) {
      char32_t c;
      switch (pick(0, 4)) {
        case 0:
          c = pick(0, 0x7F);
          break;
        case 1:
          c = pick(0x80, 0x7FF);
          break;
        case 2:
          c = pick(0x800, 0xFFFF);
          break;
        case 3:
          c = pick(0x10000, 0x10FFFF);
          break;
        default:
          c = U"\"\\\u2028\u00a0\U000E0001 "[pick(0, 5)];
          break;
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
      appendUtf8(secret, c);
    }
    const std::string body = pairingBody(secret);
    auto j = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << body;
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j["secret"].get<std::string>(), secret) << body;
    for (unsigned char b : body) ASSERT_GE(b, 0x20) << body;
    EXPECT_EQ(body.find("\xC2\xA0"), std::string::npos);
    EXPECT_EQ(body.find("\xE2\x80\xA8"), std::string::npos);

    config c;
    const std::array<JsonField, 1> fields{{{"secret", &c.Secret}}};
    ASSERT_FALSE(decodeJson(body, fields).has_value());
    EXPECT_EQ(c.Secret, secret);
  }
}

}  // namespace
}  // namespace host
