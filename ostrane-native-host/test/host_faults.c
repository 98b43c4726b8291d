// Test-only faults linked into a twin of the host (with --wrap=malloc,--wrap=curl_easy_setopt, so
// that the static host's own libraries are reached too) to give it what a normal machine rarely does.
// Configured from the environment at start:
//   HOST_FAULT_MALLOC_FROM=N   every malloc of N bytes or more fails with ENOMEM
//   HOST_FAULT_SETOPT=NAME,... curl_easy_setopt refuses those options (CURLE_UNKNOWN_OPTION), as an
//                              older libcurl would; each NAME is one of the names in the table below
// The malloc part only works where the host takes malloc from the C library (not under ASan,
// whose allocator takes the C++ runtime's allocations directly).
// The older options are named here on purpose.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

void* __real_malloc(size_t size);
CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);

static size_t malloc_from = (size_t)-1;
static int refused[8];
static size_t refused_count;

static const struct {
  const char* name;
  CURLoption option;
} options[] = {
    {"URL", CURLOPT_URL},
#if LIBCURL_VERSION_NUM >= 0x075500
    {"PROTOCOLS_STR", CURLOPT_PROTOCOLS_STR},
#endif
    {"PROTOCOLS", CURLOPT_PROTOCOLS},
    {"PROXY", CURLOPT_PROXY},
    {"NOPROXY", CURLOPT_NOPROXY},
    {"FOLLOWLOCATION", CURLOPT_FOLLOWLOCATION},
    {"TIMEOUT_MS", CURLOPT_TIMEOUT_MS},
    {"WRITEFUNCTION", CURLOPT_WRITEFUNCTION},
    {"HTTPHEADER", CURLOPT_HTTPHEADER},
};

__attribute__((constructor)) static void read_config(void) {
  const char* v;
  if ((v = getenv("HOST_FAULT_MALLOC_FROM")) != NULL) malloc_from = strtoull(v, NULL, 10);
  if ((v = getenv("HOST_FAULT_SETOPT")) != NULL) {
    for (size_t i = 0; i < sizeof options / sizeof options[0]; ++i) {
      const size_t len = strlen(options[i].name);
      for (const char* at = v; (at = strstr(at, options[i].name)) != NULL; at += len) {
        if ((at == v || at[-1] == ',') && (at[len] == ',' || at[len] == '\0')) {
          refused[refused_count++] = (int)options[i].option;
          break;
        }
      }
    }
  }
}

static int is_refused(CURLoption option) {
  for (size_t i = 0; i < refused_count; ++i) {
    if (refused[i] == (int)option) return 1;
  }
  return 0;
}

void* __wrap_malloc(size_t size) {
  if (size >= malloc_from) {
    errno = ENOMEM;
    return NULL;
  }
  return __real_malloc(size);
}

CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (is_refused(option)) return CURLE_UNKNOWN_OPTION;
  // The option's number says what type its one argument has.
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = __real_curl_easy_setopt(handle, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = __real_curl_easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = __real_curl_easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}
