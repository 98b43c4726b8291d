#include "pairing.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "json_read.h"
#include "json_write.h"

namespace host {

namespace {

constexpr auto kDeadline = std::chrono::seconds(5);
constexpr size_t kMaxAnswerBody = 1048576;
constexpr int kMaxRedirectAnswers = 10;

const char* const kNotRunning = "desktop app is not running";

// The libcurl linked into the static Linux host has no proxy code at all: the environment's proxy
// settings cannot apply, and the options that would turn them off do not exist there.
#if defined(OSTRANE_CURL_WITHOUT_PROXIES)
constexpr bool kCurlHasProxies = false;
#else
constexpr bool kCurlHasProxies = true;
#endif

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Where a redirect may lead: plain HTTP on the loopback address, without credentials, so that the
// secret and the answer never leave this machine. Returns the port (default 80) or 0 when refused.
long loopbackPort(const char* url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return 0;
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK || !out) return {};
    CurlPtr<char> owned(out);
    return std::string(out);
  };
  if (part(CURLUPART_SCHEME) != "http" || part(CURLUPART_HOST) != "127.0.0.1") return 0;
  if (!part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty()) return 0;
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > 65535) return 0;
  }
  return value;
}

// A Location resolved against the URL that was asked for, the way libcurl reports where it would
// have gone; the text as sent when it is no URL at all (so it leads nowhere we follow).
std::string resolveLocation(const std::string& base, const std::string& location) {
  CurlPtr<CURLU> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return location;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return location;
  CurlPtr<char> owned(out);
  return std::string(out);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  return text.size() >= lowerPrefix.size() &&
         std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(),
                    [](char p, char c) { return p == (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
}

// What one HTTP exchange (one hop of a redirect chain) left behind.
struct Exchange {
  CURL* handle = nullptr;
  const std::string* url = nullptr;  // what this hop asked for
  bool lastAnswer = false;           // a redirect answer now would end the chain
  bool headersDone = false;          // the final (non-1xx) status line and headers have all arrived
  bool capped = false;               // the body reached the cap and the rest was left unread
  std::string location;              // the first Location of the current header block, trimmed
  std::string target;                // for a redirect answer: the location resolved
  long targetPort = 0;               //   and its port when it may be followed, else 0
  std::exception_ptr thrown;         // nothing may unwind through libcurl
  std::string body;
};

// At the end of a redirect's headers: where it leads, and whether its body matters. The body of a
// redirect that is followed (or that ends the chain) is not the answer, so it is left unread and
// cannot hold the exchange up; one that is not followed is the final answer, read as any other.
bool redirectSkipsBody(Exchange& ex) {
  ex.target = resolveLocation(*ex.url, ex.location);
  ex.targetPort = loopbackPort(ex.target.c_str());
  return ex.targetPort != 0 || ex.lastAnswer;
}

// Every header line comes here, a chunked body's trailer lines included: only the final answer's
// header block counts, and its status is libcurl's (CURLINFO_RESPONSE_CODE), never parsed here.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->headersDone) return n;
  try {
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) {
        ex->location.clear();  // an interim answer: the real one follows
        return n;
      }
      ex->headersDone = true;
      return isRedirect(status) && !ex->location.empty() && redirectSkipsBody(*ex) ? 0 : n;
    }
    if (ex->location.empty() && startsWithNoCase(line, "location:")) {
      line.remove_prefix(std::strlen("location:"));
      while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
      while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
      ex->location.assign(line);
    }
    return n;
  } catch (...) {
    ex->thrown = std::current_exception();
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    ex->body.append(data, std::min(n, kMaxAnswerBody - ex->body.size()));
  } catch (...) {
    ex->thrown = std::current_exception();
    return 0;
  }
  if (ex->body.size() == kMaxAnswerBody) {
    // The first 1 MiB is all that is read: stop here rather than wait for what follows.
    ex->capped = true;
    return 0;
  }
  return n;
}

// Plain HTTP only. Built against newer headers than the libcurl it runs with (macOS 12 has 7.77),
// the older form of the same limit stands in.
CURLcode allowOnlyHttp(CURL* h) {
#if LIBCURL_VERSION_NUM >= 0x075500
  const CURLcode rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  if (rc != CURLE_UNKNOWN_OPTION) return rc;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  return curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP));
#if LIBCURL_VERSION_NUM >= 0x075500
#pragma GCC diagnostic pop
#endif
}

std::string readFailureText(CURLcode code, const char* detail) {
  // An announced length (or chunked body) cut short reads as the stream's own end-of-data fault.
  if (code == CURLE_PARTIAL_FILE) return "unexpected EOF";
  std::string text = "reading the answer failed: ";
  text += (detail && *detail) ? detail : curl_easy_strerror(code);
  return text;
}

}  // namespace

Result<std::string> fetchToken(const config& cfg) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;

  // No TLS, no name lookups: nothing of libcurl's global set-up is needed.
  static const bool initialised = curl_global_init(CURL_GLOBAL_NOTHING) == CURLE_OK;
  if (!initialised) return Failure{kNotRunning};
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return Failure{kNotRunning};

  const std::string body = pairingBody(cfg.Secret);
  std::string url = "http://127.0.0.1:" + std::to_string(cfg.Port) + kPairPath;
  long port = cfg.Port;
  bool post = true;
  char errbuf[CURL_ERROR_SIZE];

  for (int answers = 0;; ) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failure{kNotRunning};

    CURL* h = curl.get();
    Exchange ex;
    ex.handle = h;
    ex.url = &url;
    ex.lastAnswer = answers + 1 >= kMaxRedirectAnswers;
    errbuf[0] = '\0';
    CurlPtr<curl_slist> headers;
    auto addHeader = [&](const std::string& line) {
      // On failure the list is left as it was, still owned by `headers`.
      curl_slist* head = curl_slist_append(headers.get(), line.c_str());
      if (head == nullptr) return false;
      (void)headers.release();
      headers.reset(head);
      return true;
    };
    bool headersOk = addHeader("Host: 127.0.0.1:" + std::to_string(port)) && addHeader("Accept:") &&
                     addHeader("Expect:");
    if (post) headersOk = headersOk && addHeader("Content-Type: application/json");
    if (!headersOk) return Failure{kNotRunning};

    curl_easy_reset(h);
    // Every setting is checked: an older libcurl that refuses one (the protocol limit, the proxy
    // bypass, no automatic redirects, the deadline, where the body goes) must not send anything.
    CURLcode set = CURLE_OK;
    auto setopt = [&](CURLoption option, auto value) {
      if (set == CURLE_OK) set = curl_easy_setopt(h, option, value);
    };
    setopt(CURLOPT_URL, url.c_str());
    if (set == CURLE_OK) set = allowOnlyHttp(h);
    if (kCurlHasProxies) {
      setopt(CURLOPT_PROXY, "");  // the environment's proxy settings never apply
      setopt(CURLOPT_NOPROXY, "*");
    }
    setopt(CURLOPT_NOSIGNAL, 1L);
    setopt(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are decided below
    setopt(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    setopt(CURLOPT_USERAGENT, "ostrane-native-host/1");
    setopt(CURLOPT_HTTPHEADER, headers.get());
    setopt(CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf));
    setopt(CURLOPT_HEADERFUNCTION, onHeader);
    setopt(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    setopt(CURLOPT_WRITEFUNCTION, onBody);
    setopt(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    if (post) {
      setopt(CURLOPT_POST, 1L);
      setopt(CURLOPT_POSTFIELDS, body.data());
      setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      setopt(CURLOPT_HTTPGET, 1L);
    }
    if (set != CURLE_OK) return Failure{kNotRunning};

    const CURLcode rc = curl_easy_perform(h);
    if (ex.thrown) std::rethrow_exception(ex.thrown);
    if (!ex.headersDone) return Failure{kNotRunning};
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    if (isRedirect(status) && !ex.location.empty()) {
      if (++answers >= kMaxRedirectAnswers) return Failure{kNotRunning};
      if (ex.targetPort != 0) {
        url = std::move(ex.target);
        port = ex.targetPort;
        if (status != 307 && status != 308) post = false;
        continue;
      }
      // Anywhere else is not followed: this redirect is the final answer.
    }

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.capped)) {
      return Failure{readFailureText(rc, errbuf)};
    }
    if (status != 200) {
      return Failure{"desktop app refused pairing (" + std::to_string(status) + ")"};
    }
    Result<pairingAnswer> answer = decodePairingAnswer(ex.body);
    if (!answer.ok() || answer.value().Token.empty()) return Failure{"desktop app returned no token"};
    return std::move(answer.value().Token);
  }
}

}  // namespace host
