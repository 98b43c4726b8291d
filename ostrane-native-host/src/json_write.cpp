#include "json_write.h"

#include "unicode_print.h"
#include "utf8.h"

namespace host {

namespace {

using Byte = unsigned char;

constexpr char kHex[] = "0123456789abcdef";

void appendU16Escape(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The two-character escapes both writers share: quote, backslash, \b \t \n \f \r.
bool appendShortEscape(std::string& out, char32_t c) {
  const char* e;
  switch (c) {
    case '"':
      e = "\\\"";
      break;
    case '\\':
      e = "\\\\";
      break;
    case '\b':
      e = "\\b";
      break;
    case '\t':
      e = "\\t";
      break;
    case '\n':
      e = "\\n";
      break;
    case '\f':
      e = "\\f";
      break;
    case '\r':
      e = "\\r";
      break;
    default:
      return false;
  }
  out += e;
  return true;
}

// Writes text as a JSON string body (no quotes) by the reply's escape table.
void appendReplyText(std::string& out, std::string_view text) {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  while (p != end) {
    const Byte* run = p;
    while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' && *p != '<' && *p != '>' &&
           *p != '&')
      ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    const Byte c = *p;
    if (c < 0x80) {
      // What stopped the run: a quote, a backslash, <, >, & or a control character.
      if (!appendShortEscape(out, c)) appendU16Escape(out, c);
      ++p;
      continue;
    }
    char32_t cp;
    const int n = utf8Sequence(p, end, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendU16Escape(out, cp);
      p += n;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      p += n;
    }
  }
}

void appendReplyMember(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":\"";
  appendReplyText(out, text);
  out += '"';
}

}  // namespace

std::string encodeReply(const reply& r) {
  std::string out;
  out.reserve(16 + r.Token.size() + r.Error.size() + r.Flavor.size() + 64);
  out += r.Ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!r.Token.empty()) appendReplyMember(out, "token", r.Token);
  if (r.Port != 0) {
    out += ",\"port\":";
    out += std::to_string(r.Port);
  }
  if (!r.Error.empty()) appendReplyMember(out, "error", r.Error);
  if (!r.Flavor.empty()) appendReplyMember(out, "flavor", r.Flavor);
  out += '}';
  return out;
}

std::string pairingBody(std::string_view secret) {
  std::string out;
  out.reserve(secret.size() + 16);
  out += "{\"secret\":\"";
  const Byte* p = reinterpret_cast<const Byte*>(secret.data());
  const Byte* const end = p + secret.size();
  while (p != end) {
    const Byte* run = p;
    while (p != end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    char32_t cp;
    const int n = utf8Sequence(p, end, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
      continue;
    }
    if (cp < 0x80 && appendShortEscape(out, cp)) {
      // quote, backslash or a control character with a short escape
    } else if (isPrintable(cp)) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    } else if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      appendU16Escape(out, 0xD800 + (v >> 10));
      appendU16Escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      appendU16Escape(out, cp);
    }
    p += n;
  }
  out += "\"}";
  return out;
}

}  // namespace host
