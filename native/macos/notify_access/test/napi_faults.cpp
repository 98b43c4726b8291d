// Linked (with --wrap) into notify_access_faults.node, a test-only build of the same core, so that
// failures that a healthy runtime never gives can be had on demand. The environment variable
// NOTIFY_ACCESS_FAULT picks one:
//   create     napi_create_threadsafe_function fails
//   call       napi_call_threadsafe_function refuses the message, as a closing function does
//   alloc      the core's throwing operator new fails off the main thread (on platform threads)
//   alloc-all  the nothrow operator new fails there as well
#include <node_api.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {

napi_status __real_napi_create_threadsafe_function(napi_env, napi_value, napi_value, napi_value, size_t,
                                                   size_t, void*, napi_finalize, void*,
                                                   napi_threadsafe_function_call_js,
                                                   napi_threadsafe_function*);
napi_status __real_napi_call_threadsafe_function(napi_threadsafe_function, void*,
                                                 napi_threadsafe_function_call_mode);
void* __real__Znwm(std::size_t);
void* __real__ZnwmRKSt9nothrow_t(std::size_t, const std::nothrow_t&) noexcept;

static bool fault(const char* name) {
  const char* chosen = std::getenv("NOTIFY_ACCESS_FAULT");
  return chosen != nullptr && std::strcmp(chosen, name) == 0;
}

// The JavaScript thread is the process's main thread.
static bool on_platform_thread() { return gettid() != getpid(); }

napi_status __wrap_napi_create_threadsafe_function(napi_env env, napi_value func, napi_value resource,
                                                   napi_value name, size_t queue, size_t threads, void* data,
                                                   napi_finalize finalize, void* context,
                                                   napi_threadsafe_function_call_js call,
                                                   napi_threadsafe_function* out) {
  if (fault("create")) {
    return napi_generic_failure;
  }
  return __real_napi_create_threadsafe_function(env, func, resource, name, queue, threads, data, finalize,
                                                context, call, out);
}

napi_status __wrap_napi_call_threadsafe_function(napi_threadsafe_function fn, void* data,
                                                 napi_threadsafe_function_call_mode mode) {
  if (fault("call")) {
    return napi_closing;
  }
  return __real_napi_call_threadsafe_function(fn, data, mode);
}

void* __wrap__Znwm(std::size_t size) {
  if (on_platform_thread() && (fault("alloc") || fault("alloc-all"))) {
    throw std::bad_alloc();
  }
  return __real__Znwm(size);
}

void* __wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) noexcept {
  if (on_platform_thread() && fault("alloc-all")) {
    return nullptr;
  }
  return __real__ZnwmRKSt9nothrow_t(size, tag);
}

}  // extern "C"
