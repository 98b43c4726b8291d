#pragma once
// A second opinion on the host's JSON reading rules: nlohmann-json's event parser reports what a
// document holds, and the rules are applied to that report. Used by the differential test and by
// the fuzz target; it speaks only for documents the library accepts.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_read.h"

namespace host::oracle {

enum class Type { Null, Bool, Int, Uint, Float, String, Object, Array };

struct Member {
  std::string key;
  Type type = Type::Null;
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;
};

struct View {
  bool valid = false;           // the library accepted the document
  Type top = Type::Null;        // the top-level value's type
  std::vector<Member> members;  // the top-level object's members, in document order
};

class Events {
 public:
  using json = nlohmann::json;
  explicit Events(View& v) : v_(v) {}

  bool null() { return scalar(Type::Null); }
  bool boolean(bool) { return scalar(Type::Bool); }
  bool number_integer(json::number_integer_t n) {
    if (wantValue()) v_.members.back().i = n;
    return scalar(Type::Int);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    if (wantValue()) v_.members.back().u = n;
    return scalar(Type::Uint);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Type::Float); }
  bool string(json::string_t& s) {
    if (wantValue()) v_.members.back().s = s;
    return scalar(Type::String);
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Type::Object); }
  bool start_array(std::size_t) { return open(Type::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      v_.members.push_back({});
      v_.members.back().key = k;
      pending_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  View& v_;
  int depth_ = 0;
  bool pending_ = false;  // a top-level key awaits its value

  bool wantValue() const { return depth_ == 1 && pending_; }
  bool scalar(Type t) {
    if (depth_ == 0) v_.top = t;
    if (wantValue()) {
      v_.members.back().type = t;
      pending_ = false;
    }
    return true;
  }
  bool open(Type t) {
    scalar(t);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

// True when s is exactly one number by the JSON grammar.
inline bool jsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The library refuses numbers beyond the range of a double, which JSON itself allows. Outside
// strings, each such number becomes 0.5: still a number the library reads as a float, so every
// rule treats it as before (skipped in other members, a failure for an integer field).
inline std::string tameNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      if (c == '\\' && i + 1 < text.size()) {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') inString = true;
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() && std::strchr("0123456789.eE+-", text[end]) != nullptr && text[end] != '\0')
        ++end;
      const std::string token(text.substr(i, end - i));
      if (jsonNumber(token) && !std::isfinite(std::strtod(token.c_str(), nullptr))) {
        out += "0.5";
      } else {
        out += token;
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

inline View view(std::string_view text) {
  View v;
  // The library skips a leading byte order mark, which the host's rules do not, and takes a NUL
  // byte for the end of the input; no valid document holds a raw NUL, so such texts are invalid.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return v;
  Events e(v);
  v.valid = nlohmann::json::sax_parse(tameNumbers(text), &e);
  if (!v.valid) v = View{};
  return v;
}

struct FieldSpec {
  std::string_view key;  // lower case
  bool integer = false;
};

// What a decode produced, or should produce: success and each field's final value.
struct Outcome {
  bool ok = false;
  std::vector<std::string> texts;  // per field; unused for integer fields
  std::vector<int64_t> ints;       // per field; unused for text fields
  bool operator==(const Outcome&) const = default;
};

inline bool sameKey(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != field[i]) return false;
  }
  return true;
}

// The rules applied to the library's view of an accepted document.
inline Outcome expected(const View& v, std::span<const FieldSpec> fields) {
  Outcome o;
  o.texts.resize(fields.size());
  o.ints.resize(fields.size());
  const Outcome failed = o;
  if (v.top == Type::Null) {
    o.ok = true;
    return o;
  }
  if (v.top != Type::Object) return failed;
  for (const Member& m : v.members) {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (!sameKey(m.key, fields[f].key)) continue;
      if (m.type == Type::Null) break;
      if (!fields[f].integer) {
        if (m.type != Type::String) return failed;
        o.texts[f] = m.s;
      } else if (m.type == Type::Int) {
        o.ints[f] = m.i;
      } else if (m.type == Type::Uint && m.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        o.ints[f] = static_cast<int64_t>(m.u);
      } else {
        return failed;
      }
      break;
    }
  }
  o.ok = true;
  return o;
}

// The host's own decode of the same text into the same fields.
inline Outcome actual(std::string_view text, std::span<const FieldSpec> fields,
                      std::string* error = nullptr) {
  Outcome o;
  o.texts.resize(fields.size());
  o.ints.resize(fields.size());
  std::vector<JsonField> targets;
  for (size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].integer) {
      targets.push_back({fields[f].key, &o.ints[f]});
    } else {
      targets.push_back({fields[f].key, &o.texts[f]});
    }
  }
  auto failure = decodeJson(text, targets);
  o.ok = !failure.has_value();
  if (!o.ok) {
    if (error) *error = failure->text;
    // Only the outcome counts after a failure, not what was filled on the way.
    o.texts.assign(fields.size(), "");
    o.ints.assign(fields.size(), 0);
  }
  return o;
}

}  // namespace host::oracle
