#include "json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace host {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

// Decodes a JSON string literal through the "kind" field; the reader's view of one string.
std::string readText(const std::string& literal) {
  auto r = decodeRequest("{\"kind\":" + literal + "}");
  EXPECT_TRUE(r.ok()) << literal << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value().Kind : "<failed>";
}

// --- Reading rules -------------------------------------------------------------------------------

struct KindCase {
  const char* name;
  std::string input;
  std::optional<std::string> kind;  // nullopt: decoding must fail
};

TEST(JsonRead, RequestDocuments) {
  const KindCase cases[] = {
      {"plain", R"({"kind":"token"})", "token"},
      {"surrounding white space", " \t\r\n{ \"kind\" :\t\"token\" }\n\r\t ", "token"},
      {"key in capitals", R"({"KIND":"token"})", "token"},
      {"key in mixed case", R"({"kInD":"token"})", "token"},
      {"key written with escapes", R"({"\u004Bi\u006ed":"token"})", "token"},
      {"value case kept", R"({"kind":"Token"})", "Token"},
      {"other members of any kind",
       R"({"a":[1,-2.5e+300,{"b":null,"c":[true,false,"x\"\\"]}],"kind":"token","z":123456789012345678901234567890e99999})",
       "token"},
      {"last duplicate wins", R"({"kind":"token","kind":"other"})", "other"},
      {"last duplicate wins across case", R"({"kind":"a","KIND":"b","Kind":"c"})", "c"},
      {"null leaves the field", R"({"kind":"token","kind":null})", "token"},
      {"null alone", R"({"kind":null})", ""},
      {"empty object", "{}", ""},
      {"top-level null", "null", ""},
      {"top-level null in white space", " \n null \t", ""},
      {"non-ASCII letter does not fold", "{\"k\xC4\xB0nd\":\"token\"}", ""},
      {"Kelvin sign does not fold", "{\"\xE2\x84\xAAind\":\"token\"}", ""},
      {"key with ill-formed byte", "{\"kind\xFF\":\"token\"}", ""},
      {"longer key", R"({"kinds":"token"})", ""},
      {"empty string value", R"({"kind":""})", ""},
      {"DEL is an ordinary character", "{\"kind\":\"a\x7F\"}", "a\x7F"},
      // Failures.
      {"empty input", "", std::nullopt},
      {"only white space", " \r\n\t", std::nullopt},
      {"second value after the object", R"({"kind":"token"} {"kind":"token"})", std::nullopt},
      {"trailing garbage", R"({"kind":"token"}x)", std::nullopt},
      {"number for text", R"({"kind":5})", std::nullopt},
      {"last duplicate a number", R"({"kind":"token","kind":5})", std::nullopt},
      {"boolean for text", R"({"kind":true})", std::nullopt},
      {"object for text", R"({"kind":{}})", std::nullopt},
      {"array for text", R"({"kind":["token"]})", std::nullopt},
      {"top-level array", R"([{"kind":"token"}])", std::nullopt},
      {"top-level string", R"("token")", std::nullopt},
      {"top-level number", "1", std::nullopt},
      {"top-level false", "false", std::nullopt},
      {"unterminated string", R"({"kind":"tok)", std::nullopt},
      {"unterminated object", R"({"kind":"token")", std::nullopt},
      {"raw line feed in string", "{\"kind\":\"a\nb\"}", std::nullopt},
      {"raw NUL in string", "{\"kind\":\"a\0b\"}"s, std::nullopt},
      {"raw tab in key", "{\"ki\tnd\":\"token\"}", std::nullopt},
      {"raw line feed in skipped string", "{\"a\":[\"x\ny\"],\"kind\":\"token\"}", std::nullopt},
      {"unknown escape", R"({"kind":"\x41"})", std::nullopt},
      {"short unicode escape", R"({"kind":"\u41"})", std::nullopt},
      {"bad hex in escape", R"({"kind":"\u00G1"})", std::nullopt},
      {"bad escape in skipped string", R"({"a":"\q","kind":"token"})", std::nullopt},
      {"trailing comma in object", R"({"kind":"token",})", std::nullopt},
      {"trailing comma in array", R"({"a":[1,],"kind":"token"})", std::nullopt},
      {"missing colon", R"({"kind" "token"})", std::nullopt},
      {"missing comma", R"({"a":1 "kind":"token"})", std::nullopt},
      {"single quotes", R"({'kind':'token'})", std::nullopt},
      {"unquoted key", R"({kind:"token"})", std::nullopt},
      {"leading zero", R"({"a":01})", std::nullopt},
      {"bare minus", R"({"a":-})", std::nullopt},
      {"plus sign", R"({"a":+1})", std::nullopt},
      {"fraction without digits", R"({"a":1.})", std::nullopt},
      {"fraction without integer part", R"({"a":.5})", std::nullopt},
      {"exponent without digits", R"({"a":1e+})", std::nullopt},
      {"truncated literal", R"({"a":tru})", std::nullopt},
      {"misspelt null", R"({"kind":nul})", std::nullopt},
      {"capitalised literal", R"({"a":True})", std::nullopt},
      {"extra closing brace", R"({"a":1}})", std::nullopt},
      {"mismatched brackets", R"({"a":[1}})", std::nullopt},
      {"mismatched braces", R"({"a":{"b":1]})", std::nullopt},
      {"unclosed nested array", R"({"a":[[1]})", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"kind\":\"token\"}", std::nullopt},
      {"comment", "{\"kind\":\"token\"/**/}", std::nullopt},
      {"form feed is not white space", "{\f\"kind\":\"token\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.input);
    if (c.kind) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r.value().Kind, *c.kind) << c.name;
    } else {
      EXPECT_FALSE(r.ok()) << c.name;
    }
  }
}

TEST(JsonRead, FailureTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON: unexpected end of input"},
      {R"({"kind":"tok)", "invalid JSON: unexpected end of input"},
      {R"({"kind":"token"}x)", "invalid JSON: unexpected character 'x' at offset 16"},
      {R"({"kind":"token"} {})", "invalid JSON: unexpected character '{' at offset 17"},
      {"{\"a\":\x01}", "invalid JSON: unexpected byte 0x01 at offset 5"},
      {R"({"kind":5})", "JSON: number for text field \"kind\""},
      {R"({"kind":false})", "JSON: boolean for text field \"kind\""},
      {R"({"kind":[]})", "JSON: array for text field \"kind\""},
      {R"({"kind":{}})", "JSON: object for text field \"kind\""},
      {"[]", "JSON: top-level value is not an object"},
      {R"({"kind":"a\qb"})", "invalid JSON: invalid escape in string at offset 11"},
      {"{\"kind\":\"a\nb\"}", "invalid JSON: control character in string at offset 10"},
  };
  for (const auto& [input, text] : cases) {
    auto r = decodeRequest(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), text) << input;
  }
}

// The configuration's secret is read by these rules, so a fault inside a string must not echo it.
TEST(JsonRead, FailuresInsideStringsDoNotQuoteThem) {
  for (const std::string input :
       {R"({"secret":"hunter2\qhunter2","port":1})", "{\"secret\":\"hunter2\x01hunter2\",\"port\":1}",
        R"({"secret":"hunter2\u12Zhunter2","port":1})"}) {
    auto r = decodeConfig(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().find("hunter"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find('q'), std::string::npos) << r.error();
  }
}

struct ConfigCase {
  const char* name;
  std::string input;
  bool ok;
  int64_t port = 0;
  std::string secret = "";
  std::string flavor = "";
  const char* error = "";  // expected failure text, when given
};

TEST(JsonRead, ConfigDocuments) {
  const ConfigCase cases[] = {
      {"all three", R"({"port":8080,"secret":"s3","flavor":"beta"})", true, 8080, "s3", "beta"},
      {"capital keys, extra member", R"({"PORT":1,"Secret":"s","FlAvOr":"","x":{}})", true, 1, "s", ""},
      {"negative", R"({"port":-5})", true, -5},
      {"minus zero", R"({"port":-0})", true, 0},
      {"largest", R"({"port":9223372036854775807})", true, std::numeric_limits<int64_t>::max()},
      {"smallest", R"({"port":-9223372036854775808})", true, std::numeric_limits<int64_t>::min()},
      {"above 65535", R"({"port":70000})", true, 70000},
      {"null keeps earlier", R"({"port":5,"port":null,"secret":"a","secret":null})", true, 5, "a"},
      {"last port wins", R"({"port":5,"Port":6})", true, 6},
      {"top-level null", "null", true},
      {"one above largest", R"({"port":9223372036854775808})", false, 0, "", "",
       "JSON: number out of the 64-bit range for integer field \"port\""},
      {"one below smallest", R"({"port":-9223372036854775809})", false},
      {"far too large", R"({"port":100000000000000000000000000000})", false},
      {"fraction", R"({"port":8080.0})", false, 0, "", "",
       "JSON: number with a fraction or exponent for integer field \"port\""},
      {"exponent", R"({"port":8e3})", false},
      {"signed exponent", R"({"port":1E+2})", false},
      {"string port", R"({"port":"8080"})", false, 0, "", "", "JSON: string for integer field \"port\""},
      {"boolean port", R"({"port":true})", false},
      {"object port", R"({"port":{"v":1}})", false},
      {"array port", R"({"port":[1]})", false},
      {"number secret", R"({"port":1,"secret":12})", false, 0, "", "",
       "JSON: number for text field \"secret\""},
      {"number flavor", R"({"flavor":1})", false},
      {"top-level array", R"([{"port":1}])", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    auto r = decodeConfig(c.input);
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    if (c.ok) {
      EXPECT_EQ(r.value().Port, c.port) << c.name;
      EXPECT_EQ(r.value().Secret, c.secret) << c.name;
      EXPECT_EQ(r.value().Flavor, c.flavor) << c.name;
    } else if (*c.error) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(JsonRead, PairingAnswer) {
  auto r = decodePairingAnswer(R"({"ok":true,"TOKEN":"abc","extra":[1,2,{"token":5}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().Token, "abc");  // the nested "token" belongs to another member
  EXPECT_FALSE(decodePairingAnswer(R"({"token":7})").ok());
  auto empty = decodePairingAnswer(R"({"token":null})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().Token, "");
}

TEST(JsonRead, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", "\0"s},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud800")", kFffd},
      {R"("\udc00")", kFffd},
      {R"("\ude00\ud83d")", kFffd + kFffd},
      {R"("\ud800A")", kFffd + "A"},
      {R"("\ud800\u0041")", kFffd + "A"},
      {R"("\ud800\n")", kFffd + "\n"},
      {R"("\ud800\ud800\udc00")", kFffd + "\xF0\x90\x80\x80"},
      {R"("\ud800\\udc00")", kFffd + "\\udc00"},
      {R"("a\u0022b")", "a\"b"},
  };
  for (const auto& [literal, want] : cases) EXPECT_EQ(readText(literal), want) << literal;
}

// Each byte that does not start a well-formed sequence is replaced alone; the next byte is read
// afresh.
TEST(JsonRead, IllFormedUtf8ReadsAsReplacementPerByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},                  // well-formed, two bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // well-formed, four bytes
      {"\xEF\xBF\xBD", kFffd},                   // U+FFFD itself
      {"\x80", kFffd},                           // lone continuation
      {"\xFF", kFffd},
      {"\xC0\x80", kFffd + kFffd},                          // overlong NUL
      {"\xC1\xBF", kFffd + kFffd},                          // overlong
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},              // overlong three-byte
      {"\xE0\x9F\xBF", kFffd + kFffd + kFffd},              // overlong three-byte, upper edge
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},                     // smallest three-byte
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate D800
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                     // U+D7FF
      {"\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},  // overlong four-byte
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},  // never a lead byte
      {"\xE2\x82"
       "a",
       kFffd + kFffd + "a"},                    // truncated, then ASCII
      {"\xF0\x9F\x98", kFffd + kFffd + kFffd},  // truncated before the quote
      {"\xC3"
       "\xC3\xA9",
       kFffd + "\xC3\xA9"},  // truncated, then a good sequence
      {"a\xE2\x82\xACz", "a\xE2\x82\xACz"},
  };
  for (const auto& [raw, want] : cases)
    EXPECT_EQ(readText("\"" + raw + "\""), want) << ::testing::PrintToString(raw);
}

TEST(JsonRead, DeepNestingInSkippedMembers) {
  constexpr size_t kDepth = 1000000;  // more levels than a 1 MiB frame can hold
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto r = decodeRequest("{\"x\":" + arrays + ",\"kind\":\"token\"}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().Kind, "token");

  std::string objects;
  for (size_t i = 0; i < kDepth / 8; ++i) objects += "{\"a\":[";
  objects += "null";
  for (size_t i = 0; i < kDepth / 8; ++i) objects += "]}";
  r = decodeRequest("{\"kind\":\"token\",\"x\":" + objects + "}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().Kind, "token");

  // Unbalanced and top-level deep documents fail without exhausting anything.
  EXPECT_FALSE(decodeRequest("{\"x\":" + std::string(kDepth, '[') + "}").ok());
  r = decodeRequest(arrays);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "JSON: top-level value is not an object");
}

}  // namespace
}  // namespace host
