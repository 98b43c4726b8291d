#include "pairing.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "json.h"

namespace host {

namespace {

constexpr auto kDeadline = std::chrono::seconds(5);
constexpr size_t kMaxAnswerBody = 1048576;
constexpr int kMaxRedirectAnswers = 10;

const char* const kNotRunning = "desktop app is not running";

// What one HTTP exchange (one hop of a redirect chain) left behind.
struct Exchange {
  long status = 0;
  bool headersDone = false;  // the final (non-1xx) status line and headers have all arrived
  bool capped = false;       // the body reached the cap and the rest was left unread
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer may come before the real one.
    ex->headersDone = false;
    ex->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      ex->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) ex->headersDone = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const size_t room = kMaxAnswerBody - ex->body.size();
  if (n > room) {
    // Keep the first bytes up to the cap and stop the transfer; what follows is never read.
    ex->body.append(data, room);
    ex->capped = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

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

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

    Exchange ex;
    errbuf[0] = '\0';
    CurlPtr<curl_slist> headers;
    auto addHeader = [&](const std::string& h) {
      // On failure the list is left as it was, still owned by `headers`.
      curl_slist* head = curl_slist_append(headers.get(), h.c_str());
      if (head == nullptr) return false;
      (void)headers.release();
      headers.reset(head);
      return true;
    };
    bool headersOk = addHeader("Host: 127.0.0.1:" + std::to_string(port)) && addHeader("Accept:") &&
                     addHeader("Expect:");
    if (post) headersOk = headersOk && addHeader("Content-Type: application/json");
    if (!headersOk) return Failure{kNotRunning};

    CURL* h = curl.get();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, CURLPROTO_HTTP);
#endif
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // the environment's proxy settings never apply
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are decided below
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "ostrane-native-host/1");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(h);
    if (!ex.headersDone) return Failure{kNotRunning};

    if (isRedirect(ex.status)) {
      char* target = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
      if (target && *target) {
        if (++answers >= kMaxRedirectAnswers) return Failure{kNotRunning};
        long nextPort = loopbackPort(target);
        if (nextPort != 0) {
          // A redirect's own body is not the answer: its read outcome does not matter.
          url = target;
          port = nextPort;
          if (ex.status != 307 && ex.status != 308) post = false;
          continue;
        }
        // Anywhere else is not followed: this redirect is the final answer.
      }
    }

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.capped)) {
      return Failure{readFailureText(rc, errbuf)};
    }
    if (ex.status != 200) {
      return Failure{"desktop app refused pairing (" + std::to_string(ex.status) + ")"};
    }
    Result<pairingAnswer> answer = decodePairingAnswer(ex.body);
    if (!answer.ok() || answer.value().Token.empty()) return Failure{"desktop app returned no token"};
    return std::move(answer.value().Token);
  }
}

}  // namespace host
