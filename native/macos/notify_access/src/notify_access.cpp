// notify_access: reads, and asks the user for, the permission to post notifications. Each call
// returns a promise at once; the platform answers later on a thread of its choosing, possibly after
// the environment that asked is gone. Nothing here throws into JavaScript or rejects a promise.

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

static_assert(NAPI_VERSION == 8, "built against Node-API 8");

namespace notify_access {
namespace {

// Status codes carried from a completion to the JavaScript thread.
constexpr std::int32_t status_unknown = 0;
constexpr std::int32_t status_not_determined = 1;
constexpr std::int32_t status_granted = 2;
constexpr std::int32_t status_denied = 3;

// Badge, sound and alert.
constexpr std::uint64_t authorization_options = 7;

// One per call that reaches the platform. Shared by the JavaScript thread (through the
// thread-safe function's finalizer) and the one party that completes the call; whichever drops the
// last of the two references frees it.
struct Pending {
  napi_deferred deferred;         // JavaScript thread only
  napi_threadsafe_function tsfn;  // guarded by mutex; null once finalized
  std::mutex mutex;
  bool finalized;  // guarded by mutex; once true nobody touches tsfn again
  std::atomic<std::int32_t> refs;
};

// One per completion; owned by the thread-safe function's queue once accepted.
struct StatusMessage {
  std::int32_t status;
  std::string detail;
};

// Runs on platform threads, where an escaping exception would end the process: a message whose
// detail cannot be copied becomes a bare "unknown", and with no memory even for that, none is made.
StatusMessage* make_message(std::int32_t status, std::string_view detail) noexcept {
  StatusMessage* message = nullptr;
  try {
    message = new StatusMessage{status, std::string(detail)};
  } catch (const std::bad_alloc&) {
    message = new (std::nothrow) StatusMessage{status_unknown, {}};
  }
  if (message != nullptr) {
    platform::tally(platform::Tally::message_made);
  }
  return message;
}

void free_message(StatusMessage* message) {
  delete message;
  platform::tally(platform::Tally::message_freed);
}

// Mutex is never held here: the holder that brings refs to 0 is the only one left.
void drop_reference(Pending* pending) {
  if (pending->refs.fetch_sub(1) == 1) {
    delete pending;
    platform::tally(platform::Tally::record_freed);
  }
}

std::string status_text(std::int32_t status, std::string_view detail) {
  switch (status) {
    case status_not_determined:
      return "not-determined";
    case status_granted:
      return "granted";
    case status_denied:
      return "denied";
    default:
      break;
  }
  // Only code 0 carries a detail; a detail that came with any other code is dropped.
  if (status == status_unknown && !detail.empty()) {
    std::string text = "unknown:";
    text.append(detail);
    return text;
  }
  return "unknown";
}

// Tested unsigned, so negative platform values count as out of range.
std::int32_t code_for_authorization_status(std::int64_t platform_status) {
  switch (static_cast<std::uint64_t>(platform_status)) {
    case 0:  // not determined
      return status_not_determined;
    case 1:  // denied
      return status_denied;
    case 2:  // authorized
    case 3:  // provisional
      return status_granted;
    default:
      return status_unknown;
  }
}

std::string error_detail(const char* domain, std::int64_t code) {
  std::string detail = domain != nullptr ? domain : "error";
  detail += '#';
  detail += std::to_string(code);
  return detail;
}

std::string exception_reason(const std::optional<std::string>& name) {
  return "exception:" + name.value_or("unknown");
}

void resolve_with(napi_env env, napi_deferred deferred, const char* text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
  napi_resolve_deferred(env, deferred, value);
}

// Call-JavaScript callback. Frees the message on every path.
void resolve_on_js_thread(napi_env env, napi_value /*js_callback*/, void* context, void* data) {
  auto* message = static_cast<StatusMessage*>(data);
  // A null environment means Node-API is emptying the queue at teardown; the record may already
  // be freed, so it is not read.
  if (env != nullptr) {
    auto* pending = static_cast<Pending*>(context);
    if (pending->deferred != nullptr) {
      std::string text = status_text(message->status, message->detail);
      resolve_with(env, pending->deferred, text.c_str());
      pending->deferred = nullptr;
    }
  }
  free_message(message);
}

void finalize_pending(napi_env /*env*/, void* finalize_data, void* /*hint*/) {
  auto* pending = static_cast<Pending*>(finalize_data);
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->finalized = true;
    pending->tsfn = nullptr;
  }
  drop_reference(pending);
}

// Consumes the completing party's reference; callable from any thread.
void complete(Pending* pending, std::int32_t status, std::string_view detail) {
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (!pending->finalized) {
      // Without a message the promise stays unsettled, as when the queue refuses one.
      StatusMessage* message = make_message(status, detail);
      if (message != nullptr &&
          napi_call_threadsafe_function(pending->tsfn, message, napi_tsfn_nonblocking) != napi_ok) {
        free_message(message);
      }
      // Gives back the function's only thread: Node-API closes it once the queue is drained.
      napi_release_threadsafe_function(pending->tsfn, napi_tsfn_release);
    }
  }
  drop_reference(pending);
}

// A platform may answer one query twice (raise after accepting the handler, or run the handler
// twice). The completing party's reference can be spent only once, so the first completion takes
// it and any later one is dropped without touching the record.
class Completion {
 public:
  explicit Completion(Pending* pending) : pending_(pending) {}

  void finish(std::int32_t status, std::string_view detail) {
    if (Pending* pending = pending_.exchange(nullptr)) {
      complete(pending, status, detail);
    } else {
      platform::tally(platform::Tally::completion_dropped);
    }
  }

 private:
  std::atomic<Pending*> pending_;
};

// Creates the promise and, when the platform is to be asked, the call's record and thread-safe
// function. Leaves `*out` null when the promise is already settled.
napi_value begin(napi_env env, Pending** out) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  *out = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) {
    return nullptr;  // no promise to settle: the caller gets undefined and nothing is started
  }

  if (!platform::main_bundle_has_identifier() || !platform::main_bundle_is_application()) {
    resolve_with(env, deferred, "unknown:no-bundle");
    return promise;
  }

  auto* pending = new Pending{deferred, nullptr, {}, false, {}};
  pending->refs.store(2);  // the completing party and the finalizer
  platform::tally(platform::Tally::record_made);

  napi_value resource_name = nullptr;
  napi_create_string_utf8(env, "notify_access", NAPI_AUTO_LENGTH, &resource_name);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, pending, finalize_pending,
                                      pending, resolve_on_js_thread, &pending->tsfn) != napi_ok) {
    resolve_with(env, deferred, "unknown");
    delete pending;
    platform::tally(platform::Tally::record_freed);
    return promise;
  }
  // An outstanding query must not keep the event loop alive.
  napi_unref_threadsafe_function(env, pending->tsfn);
  *out = pending;
  return promise;
}

napi_value GetStatus(napi_env env, napi_callback_info /*info*/) {
  Pending* pending = nullptr;
  napi_value promise = begin(env, &pending);
  if (pending == nullptr) {
    return promise;
  }
  auto completion = std::make_shared<Completion>(pending);
  platform::Issued issued =
      platform::query_notification_settings([completion](std::optional<std::int64_t> status) {
        completion->finish(status ? code_for_authorization_status(*status) : status_unknown, {});
      });
  if (issued.raised) {
    completion->finish(status_unknown, exception_reason(issued.exception_name));
  }
  return promise;
}

napi_value RequestAuthorization(napi_env env, napi_callback_info /*info*/) {
  Pending* pending = nullptr;
  napi_value promise = begin(env, &pending);
  if (pending == nullptr) {
    return promise;
  }
  auto completion = std::make_shared<Completion>(pending);
  platform::Issued issued = platform::request_notification_authorization(
      authorization_options, [completion](bool granted, const platform::Error* error) {
        // The error is tested first: the granted flag counts only without one.
        if (error != nullptr) {
          // Without memory for the detail the answer is a bare "unknown".
          std::string detail;
          try {
            detail = error_detail(error->domain, error->code);
          } catch (const std::bad_alloc&) {
          }
          completion->finish(status_unknown, detail);
        } else {
          completion->finish(granted ? status_granted : status_denied, {});
        }
      });
  if (issued.raised) {
    completion->finish(status_unknown, exception_reason(issued.exception_name));
  }
  return promise;
}

// Completion handlers and complete may run after the runtime has unloaded the addon (a worker's
// environment torn down), so the image stays mapped for the rest of the process.
void pin_image() {
  if (auto path = platform::image_path_of(reinterpret_cast<const void*>(&pin_image))) {
    platform::keep_image_loaded(*path);
  }
}

std::once_flag pinned;

void export_function(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value function = nullptr;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function);
  napi_set_named_property(env, exports, name, function);
}

}  // namespace
}  // namespace notify_access

extern "C" {

NAPI_MODULE_EXPORT std::int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace notify_access;
  std::call_once(pinned, pin_image);
  export_function(env, exports, "getStatus", GetStatus);
  export_function(env, exports, "requestAuthorization", RequestAuthorization);
  return exports;
}

}  // extern "C"
