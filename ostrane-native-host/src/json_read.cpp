#include "json_read.h"

#include <array>
#include <vector>

#include "utf8.h"

namespace host {

namespace {

using Byte = unsigned char;

constexpr char kHex[] = "0123456789abcdef";

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

int hexValue(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Byte asciiLower(Byte c) { return (c >= 'A' && c <= 'Z') ? static_cast<Byte>(c + ('a' - 'A')) : c; }

bool keyMatches(std::string_view key, std::string_view fieldKey) {
  if (key.size() != fieldKey.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (asciiLower(static_cast<Byte>(key[i])) != asciiLower(static_cast<Byte>(fieldKey[i]))) return false;
  }
  return true;
}

// One pass over the text. Values under keys that match no field are only validated, with an
// explicit stack instead of recursion, so nesting is bounded by memory rather than by the C stack.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(reinterpret_cast<const Byte*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  std::optional<Failure> decode(std::span<const JsonField> fields) {
    skipWs();
    if (p_ == end_) return unexpected();
    const Byte first = *p_;
    if (first == '{') {
      if (!topObject(fields)) return fail_;
    } else if (!skipValue()) {
      return fail_;
    }
    skipWs();
    if (p_ != end_) return unexpected();
    if (first != '{' && first != 'n') return Failure{"JSON: top-level value is not an object"};
    return std::nullopt;
  }

 private:
  const Byte* const begin_;
  const Byte* p_;
  const Byte* const end_;
  Failure fail_;
  std::string key_;         // the current top-level key, reused for every member
  std::vector<bool> open_;  // containers being skipped: true for an object, false for an array

  bool at(Byte c) const { return p_ != end_ && *p_ == c; }

  void skipWs() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  Failure unexpected() {
    if (p_ == end_) return Failure{"invalid JSON: unexpected end of input"};
    const Byte c = *p_;
    std::string what;
    if (c > 0x20 && c < 0x7F) {
      what = std::string("character '") + static_cast<char>(c) + "'";
    } else {
      what = std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
    }
    return Failure{"invalid JSON: unexpected " + what + " at offset " + std::to_string(offset())};
  }

  bool failUnexpected() {
    fail_ = unexpected();
    return false;
  }

  bool failAt(const char* what) {
    fail_ = Failure{std::string("invalid JSON: ") + what + " at offset " + std::to_string(offset())};
    return false;
  }

  bool failType(const char* type, const char* fieldKind, std::string_view key) {
    fail_ =
        Failure{std::string("JSON: ") + type + " for " + fieldKind + " field \"" + std::string(key) + "\""};
    return false;
  }

  bool expect(Byte c) {
    if (!at(c)) return failUnexpected();
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (!at(static_cast<Byte>(c))) return failUnexpected();
      ++p_;
    }
    return true;
  }

  // Validates a number; reports whether it had a fraction or an exponent.
  bool number(bool* integral) {
    *integral = true;
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return failUnexpected();
    }
    if (at('.')) {
      *integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return failUnexpected();
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (at('e') || at('E')) {
      *integral = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return failUnexpected();
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    return true;
  }

  // Reads the four hex digits after "\u" (p_ at the first digit).
  bool hex4(unsigned* v) {
    unsigned r = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return failUnexpected();
      const int h = hexValue(*p_);
      if (h < 0) return failAt("invalid escape in string");
      r = (r << 4) | static_cast<unsigned>(h);
      ++p_;
    }
    *v = r;
    return true;
  }

  // Validates a string without keeping it (p_ at the opening quote). Ill-formed UTF-8 is not an
  // error, so only quotes, escapes and control characters need looking at.
  bool skipString() {
    ++p_;
    for (;;) {
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20) ++p_;
      if (p_ == end_) return failUnexpected();
      const Byte c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return failAt("control character in string");
      ++p_;  // the backslash
      if (p_ == end_) return failUnexpected();
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u': {
          ++p_;
          unsigned v = 0;
          if (!hex4(&v)) return false;
          break;
        }
        default:
          return failAt("invalid escape in string");
      }
    }
  }

  // Decodes a string into out (p_ at the opening quote): each ill-formed UTF-8 byte and each
  // unpaired surrogate escape becomes U+FFFD. Failures never quote the string's content, since
  // the configuration's secret is one of the strings read here.
  bool readString(std::string& out) {
    out.clear();
    ++p_;
    for (;;) {
      const Byte* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20 && *p_ < 0x80) ++p_;
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_) return failUnexpected();
      const Byte c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return failAt("control character in string");
      if (c >= 0x80) {
        char32_t cp;
        const int n = utf8Sequence(p_, end_, &cp);
        if (n == 0) {
          out += kReplacementUtf8;
          ++p_;
        } else {
          out.append(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
          p_ += n;
        }
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) return failUnexpected();
      const Byte e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(e);
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned v = 0;
          if (!hex4(&v)) return false;
          if (v >= 0xD800 && v <= 0xDBFF) {
            // A high surrogate counts only when a low surrogate escape follows at once; otherwise
            // it alone is replaced and whatever follows is read on its own.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              unsigned lo = 0;
              bool hex = true;
              for (int i = 2; i < 6 && hex; ++i) {
                const int h = hexValue(p_[i]);
                hex = h >= 0;
                lo = (lo << 4) | static_cast<unsigned>(h);
              }
              if (hex && lo >= 0xDC00 && lo <= 0xDFFF) {
                p_ += 6;
                appendUtf8(out, 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
            }
            out += kReplacementUtf8;
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            out += kReplacementUtf8;
          } else {
            appendUtf8(out, v);
          }
          break;
        }
        default:
          --p_;
          return failAt("invalid escape in string");
      }
    }
  }

  // Validates one value of any kind and nesting (p_ at its first byte, white space skipped).
  bool skipValue() {
    open_.clear();
    for (;;) {
      // A value is expected here.
      if (p_ == end_) return failUnexpected();
      switch (*p_) {
        case '{':
          ++p_;
          skipWs();
          if (at('}')) {
            ++p_;
            break;
          }
          open_.push_back(true);
          if (!memberKey()) return false;
          continue;
        case '[':
          ++p_;
          skipWs();
          if (at(']')) {
            ++p_;
            break;
          }
          open_.push_back(false);
          continue;
        case '"':
          if (!skipString()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          bool integral;
          if (!number(&integral)) return false;
          break;
        }
      }
      // A value has ended: close containers until one continues with another element.
      for (;;) {
        if (open_.empty()) return true;
        skipWs();
        const bool object = open_.back();
        if (at(',')) {
          ++p_;
          skipWs();
          if (object && !memberKey()) return false;
          break;
        }
        if (!expect(object ? '}' : ']')) return false;
        open_.pop_back();
      }
    }
  }

  // Inside a skipped object: a key, a colon, and the white space before the value.
  bool memberKey() {
    if (!at('"')) return failUnexpected();
    if (!skipString()) return false;
    skipWs();
    if (!expect(':')) return false;
    skipWs();
    return true;
  }

  bool textField(const JsonField& f, std::string* target) {
    switch (*p_) {
      case '"':
        return readString(*target);
      case 'n':
        return literal("null");  // leaves the field as it is
      case 't':
        return literal("true") && failType("boolean", "text", f.key);
      case 'f':
        return literal("false") && failType("boolean", "text", f.key);
      case '{':
        return failType("object", "text", f.key);
      case '[':
        return failType("array", "text", f.key);
      default: {
        bool integral;
        return number(&integral) && failType("number", "text", f.key);
      }
    }
  }

  bool integerField(const JsonField& f, int64_t* target) {
    switch (*p_) {
      case '"':
        return skipString() && failType("string", "integer", f.key);
      case 'n':
        return literal("null");
      case 't':
        return literal("true") && failType("boolean", "integer", f.key);
      case 'f':
        return literal("false") && failType("boolean", "integer", f.key);
      case '{':
        return failType("object", "integer", f.key);
      case '[':
        return failType("array", "integer", f.key);
      default:
        break;
    }
    const Byte* start = p_;
    bool integral;
    if (!number(&integral)) return false;
    if (!integral) return failType("number with a fraction or exponent", "integer", f.key);
    const bool negative = *start == '-';
    if (negative) ++start;
    // Magnitude limit: 2^63 - 1, or 2^63 for a negative number.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    for (const Byte* d = start; d != p_; ++d) {
      const uint64_t digit = *d - '0';
      if (v > (limit - digit) / 10) return failType("number out of the 64-bit range", "integer", f.key);
      v = v * 10 + digit;
    }
    *target = negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
    return true;
  }

  bool topObject(std::span<const JsonField> fields) {
    ++p_;
    skipWs();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!at('"')) return failUnexpected();
      if (!readString(key_)) return false;
      skipWs();
      if (!expect(':')) return false;
      skipWs();
      if (p_ == end_) return failUnexpected();
      const JsonField* field = nullptr;
      for (const JsonField& f : fields) {
        if (keyMatches(key_, f.key)) {
          field = &f;
          break;
        }
      }
      bool ok;
      if (field == nullptr) {
        ok = skipValue();
      } else if (auto* const* s = std::get_if<std::string*>(&field->target)) {
        ok = textField(*field, *s);
      } else {
        ok = integerField(*field, std::get<int64_t*>(field->target));
      }
      if (!ok) return false;
      skipWs();
      if (at(',')) {
        ++p_;
        skipWs();
        continue;
      }
      return expect('}');
    }
  }
};

}  // namespace

std::optional<Failure> decodeJson(std::string_view text, std::span<const JsonField> fields) {
  return Parser(text).decode(fields);
}

Result<request> decodeRequest(std::string_view payload) {
  request r;
  const std::array<JsonField, 1> fields{{{"kind", &r.Kind}}};
  if (auto f = decodeJson(payload, fields)) return *f;
  return r;
}

Result<config> decodeConfig(std::string_view text) {
  config c;
  const std::array<JsonField, 3> fields{{{"port", &c.Port}, {"secret", &c.Secret}, {"flavor", &c.Flavor}}};
  if (auto f = decodeJson(text, fields)) return *f;
  return c;
}

Result<pairingAnswer> decodePairingAnswer(std::string_view body) {
  pairingAnswer a;
  const std::array<JsonField, 1> fields{{{"token", &a.Token}}};
  if (auto f = decodeJson(body, fields)) return *f;
  return a;
}

}  // namespace host
