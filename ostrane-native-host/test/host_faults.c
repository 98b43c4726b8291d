// Test-only library preloaded into the host to give it what a normal machine rarely does.
// Configured from the environment at load time:
//   HOST_FAULT_MALLOC_FROM=N   every malloc of N bytes or more fails with ENOMEM
//   HOST_FAULT_SETOPT=NAME,... curl_easy_setopt refuses those options (CURLE_UNKNOWN_OPTION), as an
//                              older libcurl would; each NAME is one of the names in the table below
// The malloc part only works where the host takes malloc from the C library (not under ASan,
// whose allocator lives in the executable itself).
#define _GNU_SOURCE
// The checked macro form of curl_easy_setopt would stand in the way of defining the function, and
// the older options are named here on purpose.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

extern void* __libc_malloc(size_t size);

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

void* malloc(size_t size) {
  if (size >= malloc_from) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

typedef CURLcode (*setopt_fn)(CURL*, CURLoption, ...);

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (is_refused(option)) return CURLE_UNKNOWN_OPTION;
  static setopt_fn next;
  if (next == NULL) {
    // ISO C has no cast from an object pointer to a function pointer: copy the bytes instead.
    void* sym = dlsym(RTLD_NEXT, "curl_easy_setopt");
    memcpy(&next, &sym, sizeof next);
  }
  // The option's number says what type its one argument has.
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = next(handle, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = next(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = next(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}
