// The reader against nlohmann-json on valid documents: for every generated document the library's
// view, with the host's rules applied to it, must match what the reader decodes.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json_read.h"
#include "json_oracle.h"
#include "utf8_text.h"

namespace host {
namespace {

using oracle::FieldSpec;

const FieldSpec kRequest[] = {{"kind"}};
const FieldSpec kConfig[] = {{"port", true}, {"secret"}, {"flavor"}};
const FieldSpec kAnswer[] = {{"token"}};
// Every known key at once, including an integer field that shares no letters with the others.
const FieldSpec kAll[] = {{"kind"}, {"port", true}, {"secret"}, {"flavor"}, {"token"}};

const char* const kKnownKeys[] = {"kind", "port", "secret", "flavor", "token"};

// Writes random valid JSON text directly, so that key case, duplicates, escapes, white space and
// number spellings are all under its control.
class DocGen {
 public:
  explicit DocGen(uint64_t seed, bool asciiOnly = false) : rng_(seed), ascii_(asciiOnly) {}

  std::string document() {
    out_.clear();
    ws();
    const int top = below(20);
    if (top < 16) {
      object(true, 0);
    } else if (top == 16) {
      out_ += "null";
    } else {
      value(0);
    }
    ws();
    return out_;
  }

 private:
  std::mt19937_64 rng_;
  bool ascii_;
  std::string out_;

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }
  char32_t between(char32_t lo, char32_t hi) { return std::uniform_int_distribution<char32_t>(lo, hi)(rng_); }

  void ws() {
    if (chance(70)) return;
    for (int i = below(3) + 1; i > 0; --i) out_ += " \t\n\r"[below(4)];
  }

  void hex4(unsigned v) {
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      out_ += (chance(50) ? "0123456789abcdef" : "0123456789ABCDEF")[d];
    }
  }

  char32_t randomScalar() {
    switch (below(4)) {
      case 0:
        return between(0x80, 0x7FF);
      case 1: {
        char32_t c = between(0x800, 0xFFFD);
        return (c >= 0xD800 && c <= 0xDFFF) ? 0x2028 + below(2) : c;
      }
      case 2:
        return between(0x10000, 0x10FFFF);
      default:
        return U"\u00e9\u2028\u2029\ufffd\U0001F600"[below(5)];
    }
  }

  // The body of a string: plain text, escapes, raw UTF-8.
  void stringBody(int maxLen) {
    for (int n = below(maxLen + 1); n > 0; --n) {
      const int k = below(ascii_ ? 8 : 12);
      if (k < 5) {
        char c = static_cast<char>(between(0x20, 0x7F));
        if (c == '"' || c == '\\') c = 'q';
        out_ += c;
      } else if (k < 8) {
        out_ += '\\';
        out_ += "\"\\/bfnrt"[below(8)];
      } else if (k == 8) {
        out_ += "\\u";
        char32_t c = between(0, 0xFFFF);
        if (c >= 0xD800 && c <= 0xDFFF) c = 0x00e9;
        hex4(c);
      } else if (k == 9) {
        const char32_t c = between(0x10000, 0x10FFFF) - 0x10000;
        out_ += "\\u";
        hex4(0xD800 + (c >> 10));
        out_ += "\\u";
        hex4(0xDC00 + (c & 0x3FF));
      } else {
        appendUtf8(out_, randomScalar());
      }
    }
  }

  void string() {
    out_ += '"';
    stringBody(12);
    out_ += '"';
  }

  // A known key in random letter case, now and then with a letter escaped; otherwise any key.
  // Returns the known key's index, or -1.
  int key() {
    out_ += '"';
    int known = -1;
    if (chance(75)) {
      known = below(5);
      for (const char* p = kKnownKeys[known]; *p; ++p) {
        char c = *p;
        if (chance(30)) c = static_cast<char>(c - 'a' + 'A');
        if (chance(5)) {
          out_ += "\\u";
          hex4(static_cast<unsigned char>(c));
        } else {
          out_ += c;
        }
      }
    } else {
      stringBody(6);
    }
    out_ += '"';
    return known;
  }

  // Under a known key of the top-level object, mostly a value of the field's own type.
  void memberValue(int known, int depth) {
    if (known < 0 || chance(30)) return value(depth);
    if (chance(20)) {
      out_ += "null";
    } else if (known == 1) {
      if (chance(70)) {
        if (chance(20)) out_ += '-';
        digits(below(5) + 1, true);
      } else {
        number();
      }
    } else {
      string();
    }
  }

  void digits(int n, bool leadingNonZero) {
    for (int i = 0; i < n; ++i)
      out_ += static_cast<char>('0' + ((i == 0 && leadingNonZero) ? 1 + below(9) : below(10)));
  }

  void number() {
    static const char* const kEdges[] = {"0",
                                         "-0",
                                         "1",
                                         "65535",
                                         "9223372036854775807",
                                         "-9223372036854775808",
                                         "9223372036854775808",
                                         "-9223372036854775809",
                                         "18446744073709551615",
                                         "18446744073709551616",
                                         "99999999999999999999999999"};
    if (chance(30)) {
      out_ += kEdges[below(11)];
    } else {
      if (chance(30)) out_ += '-';
      if (chance(10)) {
        out_ += '0';
      } else {
        digits(below(22) + 1, true);
      }
    }
    if (chance(15)) {
      out_ += '.';
      digits(below(5) + 1, false);
    }
    if (chance(10)) {
      out_ += "eE"[below(2)];
      if (chance(50)) out_ += "+-"[below(2)];
      digits(below(4) + 1, false);
    }
  }

  void value(int depth) {
    const int k = below(depth >= 5 ? 6 : 9);
    switch (k) {
      case 0:
        out_ += "null";
        break;
      case 1:
        out_ += "true";
        break;
      case 2:
        out_ += "false";
        break;
      case 3:
      case 4:
        number();
        break;
      case 5:
        string();
        break;
      case 6:
        object(false, depth + 1);
        break;
      case 7:
        array(depth + 1);
        break;
      default:
        if (chance(10)) {
          deepChain();
        } else {
          array(depth + 1);
        }
    }
  }

  void deepChain() {
    const int n = below(3000) + 100;
    for (int i = 0; i < n; ++i) out_ += (i % 3 == 0) ? "{\"kind\":" : "[";
    value(5);
    for (int i = n - 1; i >= 0; --i) out_ += (i % 3 == 0) ? "}" : "]";
  }

  void array(int depth) {
    out_ += '[';
    ws();
    for (int n = below(5), i = 0; i < n; ++i) {
      if (i) out_ += ',';
      ws();
      value(depth);
      ws();
    }
    out_ += ']';
  }

  void object(bool top, int depth) {
    out_ += '{';
    ws();
    for (int n = below(top ? 9 : 4), i = 0; i < n; ++i) {
      if (i) out_ += ',';
      ws();
      const int known = key();
      ws();
      out_ += ':';
      ws();
      if (top) {
        memberValue(known, depth);
      } else {
        value(depth);
      }
      ws();
    }
    out_ += '}';
  }
};

// Decodes text with each field set and compares with the library's view under the rules.
void expectAgreement(const std::string& text, const char* origin) {
  const oracle::View view = oracle::view(text);
  ASSERT_TRUE(view.valid) << origin << " produced invalid JSON: " << text;
  for (std::span<const FieldSpec> fields :
       {std::span<const FieldSpec>(kRequest), std::span<const FieldSpec>(kConfig),
        std::span<const FieldSpec>(kAnswer), std::span<const FieldSpec>(kAll)}) {
    std::string error;
    const oracle::Outcome got = oracle::actual(text, fields, &error);
    const oracle::Outcome want = oracle::expected(view, fields);
    ASSERT_EQ(got.ok, want.ok) << origin << ": " << error << "\n" << text;
    ASSERT_EQ(got.texts, want.texts) << origin << ": " << text;
    ASSERT_EQ(got.ints, want.ints) << origin << ": " << text;
  }
}

TEST(JsonDiff, GeneratedDocumentsAgreeWithLibrary) {
  DocGen gen(0x05a1e5);
  int decoded = 0, refused = 0, filled = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string doc = gen.document();
    expectAgreement(doc, "generator");
    if (HasFatalFailure()) return;
    const oracle::Outcome o = oracle::actual(doc, kAll);
    (o.ok ? decoded : refused)++;
    if (o.ok && (o.ints[1] != 0 || !o.texts[0].empty() || !o.texts[2].empty())) ++filled;
  }
  // The generator must exercise both outcomes and actually fill fields, or the comparison says little.
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(refused, 1000);
  EXPECT_GT(filled, 1000);
}

// Serialisations made by the library itself, compact and indented, with and without \u escapes for
// everything outside ASCII.
TEST(JsonDiff, LibrarySerialisationsAgree) {
  std::mt19937_64 rng(0xd1ff);
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto text = [&] {
    std::string s;
    for (int n = below(10); n > 0; --n) {
      char32_t c = std::uniform_int_distribution<char32_t>(0, below(3) == 0 ? 0x10FFFF : 0x7F)(rng);
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      appendUtf8(s, c);
    }
    return s;
  };
  auto scalar = [&]() -> nlohmann::json {
    switch (below(7)) {
      case 0:
        return nullptr;
      case 1:
        return below(2) == 1;
      case 2:
        return std::uniform_int_distribution<int64_t>(std::numeric_limits<int64_t>::min())(rng);
      case 3:
        return std::uniform_int_distribution<uint64_t>()(rng);
      case 4:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
      case 5:
        return below(1000);
      default:
        return text();
    }
  };
  for (int i = 0; i < 5000; ++i) {
    nlohmann::json doc = nlohmann::json::object();
    for (int n = below(8); n > 0; --n) {
      std::string key = below(3) ? kKnownKeys[below(5)] : text();
      for (char& c : key) {
        if (c >= 'a' && c <= 'z' && below(3) == 0) c = static_cast<char>(c - 'a' + 'A');
      }
      nlohmann::json v = scalar();
      if (below(5) == 0) v = nlohmann::json::array({scalar(), nlohmann::json::object({{text(), scalar()}})});
      doc[key] = v;
    }
    const int indent = below(3) - 1;
    const bool asciiOnly = below(2) == 1;
    expectAgreement(doc.dump(indent, below(2) ? ' ' : '\t', asciiOnly), "library dump");
    if (HasFatalFailure()) return;
  }
}

// Near-miss documents: a valid ASCII document with a few bytes changed is accepted by the reader
// exactly when the library accepts it.
TEST(JsonDiff, MutatedDocumentsAcceptedAlike) {
  DocGen gen(0xbad5eed, /*asciiOnly=*/true);
  std::mt19937_64 rng(7);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::string kAlphabet = "{}[],:\"\\ \t\n0123456789-+.eEtrufalsnx/b";
  int differing = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string doc = gen.document();
    if (doc.size() > 4000) continue;
    for (size_t edits = below(3) + 1; edits > 0; --edits) {
      const size_t at = below(doc.size() + 1);
      const char c = kAlphabet[below(kAlphabet.size())];
      switch (below(3)) {
        case 0:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        case 1:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          if (at < doc.size()) doc[at] = c;
      }
    }
    // A \u escape made by an edit may be a lone surrogate, which the library refuses and the
    // rules read as U+FFFD; leave those out.
    if (doc.find("\\u") != std::string::npos) continue;
    const bool libraryAccepts = oracle::view(doc).valid;
    std::string error;
    const bool readerAccepts =
        oracle::actual(doc, {}, &error).ok || error == "JSON: top-level value is not an object";
    ASSERT_EQ(readerAccepts, libraryAccepts) << error << "\n" << doc;
    if (!libraryAccepts) ++differing;
  }
  EXPECT_GT(differing, 1000);
}

}  // namespace
}  // namespace host
