// Test helper: a command-line tool that carries an Info.plist in its __TEXT,__info_plist section
// (linked with -sectcreate), so that its process has a bundle identifier but no application bundle.
// Node.js cannot be such a process, so the tool loads notify_access itself through the few Node-API
// functions the addon imports, made here: values are strings, functions and objects; the tool's main
// thread is the JavaScript thread, and a thread-safe function's messages are run there.
//
//   notify_tool ADDON    prints {"identifier":...,"getStatus":...,"requestAuthorization":...} and
//                        exits 0; an answer that does not come within 30 s is "no answer".
//                        requestAuthorization is asked only when getStatus said "unknown:no-bundle",
//                        so that no prompt is ever shown.
#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#include <node_api.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

struct napi_env__ {};
struct napi_value__ {
  std::string text;
  napi_callback callback = nullptr;
  std::map<std::string, napi_value> properties;
  bool settled = false;  // for a promise: its text is the resolution
};
struct napi_deferred__ {
  napi_value promise;
};
struct napi_threadsafe_function__ {
  void* context;
  napi_threadsafe_function_call_js call_js;
  napi_finalize finalize;
  void* finalize_data;
  bool released = false;
};

namespace {

napi_env__ the_env;
// Made on the main thread only, never freed: the tool lives for a few calls.
std::deque<napi_value__> values;
std::deque<napi_deferred__> deferreds;
std::deque<napi_threadsafe_function__> functions;

// Messages from the platform's threads, run on the main thread in order.
std::mutex mutex;
std::condition_variable arrived;
std::deque<std::pair<napi_threadsafe_function, void*>> queue;
std::deque<napi_threadsafe_function> released;

napi_value make_value() { return &values.emplace_back(); }

// Runs what the platform's threads handed over; a function whose thread was given back is finalized
// once its messages have run, as Node-API does.
void run_messages() {
  std::deque<std::pair<napi_threadsafe_function, void*>> messages;
  std::deque<napi_threadsafe_function> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    messages.swap(queue);
    done.swap(released);
  }
  for (auto [function, data] : messages) {
    function->call_js(&the_env, nullptr, function->context, data);
  }
  for (napi_threadsafe_function function : done) {
    function->finalize(&the_env, function->finalize_data, nullptr);
  }
}

napi_value call(napi_value exports, const char* name) {
  napi_value function = exports->properties[name];
  return function != nullptr && function->callback != nullptr ? function->callback(&the_env, nullptr) : nullptr;
}

std::string wait_for(napi_value promise, std::chrono::steady_clock::time_point deadline) {
  while (promise != nullptr && !promise->settled && std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      arrived.wait_until(lock, deadline, [] { return !queue.empty() || !released.empty(); });
    }
    run_messages();
  }
  return promise != nullptr && promise->settled ? promise->text : "no answer";
}

std::string main_bundle_identifier() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  CFStringRef identifier = bundle != nullptr ? CFBundleGetIdentifier(bundle) : nullptr;
  char text[256] = "";
  if (identifier == nullptr || !CFStringGetCString(identifier, text, sizeof text, kCFStringEncodingUTF8)) {
    return "";
  }
  return text;
}

// The texts printed are the addon's status texts and a reverse-DNS identifier: quotes and
// backslashes are all that need escaping.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" {

napi_status napi_create_function(napi_env, const char* name, size_t, napi_callback cb, void*, napi_value* result) {
  *result = make_value();
  (*result)->text = name;
  (*result)->callback = cb;
  return napi_ok;
}

napi_status napi_set_named_property(napi_env, napi_value object, const char* name, napi_value value) {
  object->properties[name] = value;
  return napi_ok;
}

napi_status napi_create_string_utf8(napi_env, const char* text, size_t length, napi_value* result) {
  *result = make_value();
  (*result)->text = length == NAPI_AUTO_LENGTH ? std::string(text) : std::string(text, length);
  return napi_ok;
}

napi_status napi_create_promise(napi_env, napi_deferred* deferred, napi_value* promise) {
  *promise = make_value();
  *deferred = &deferreds.emplace_back(napi_deferred__{*promise});
  return napi_ok;
}

napi_status napi_resolve_deferred(napi_env, napi_deferred deferred, napi_value resolution) {
  deferred->promise->text = resolution->text;
  deferred->promise->settled = true;
  return napi_ok;
}

napi_status napi_create_threadsafe_function(napi_env, napi_value, napi_value, napi_value, size_t, size_t,
                                            void* finalize_data, napi_finalize finalize, void* context,
                                            napi_threadsafe_function_call_js call_js,
                                            napi_threadsafe_function* result) {
  std::lock_guard<std::mutex> lock(mutex);
  *result = &functions.emplace_back(napi_threadsafe_function__{context, call_js, finalize, finalize_data});
  return napi_ok;
}

napi_status napi_unref_threadsafe_function(napi_env, napi_threadsafe_function) { return napi_ok; }

napi_status napi_call_threadsafe_function(napi_threadsafe_function function, void* data,
                                          napi_threadsafe_function_call_mode) {
  std::lock_guard<std::mutex> lock(mutex);
  if (function->released) return napi_closing;
  queue.emplace_back(function, data);
  arrived.notify_one();
  return napi_ok;
}

napi_status napi_release_threadsafe_function(napi_threadsafe_function function,
                                             napi_threadsafe_function_release_mode) {
  std::lock_guard<std::mutex> lock(mutex);
  function->released = true;
  released.push_back(function);
  arrived.notify_one();
  return napi_ok;
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notify_tool ADDON\n");
    return 2;
  }
  void* addon = dlopen(argv[1], RTLD_NOW);
  auto* init = addon != nullptr ? reinterpret_cast<napi_value (*)(napi_env, napi_value)>(
                                      dlsym(addon, "napi_register_module_v1"))
                                : nullptr;
  if (init == nullptr) {
    std::fprintf(stderr, "notify_tool: %s\n", dlerror());
    return 2;
  }
  napi_value exports = make_value();
  init(&the_env, exports);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string out = "{\"identifier\":" + quoted(main_bundle_identifier());
  std::string status = wait_for(call(exports, "getStatus"), deadline);
  out += ",\"getStatus\":" + quoted(status);
  if (status == "unknown:no-bundle") {
    out += ",\"requestAuthorization\":" + quoted(wait_for(call(exports, "requestAuthorization"), deadline));
  }
  std::printf("%s}\n", out.c_str());
  return 0;
}
