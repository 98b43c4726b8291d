// notify_access_testing.node: the test-only module that drives the stand-in platform. Never
// shipped; the addon's own exports stay exactly those of the addon.
//
//   reset(options?)            fresh configuration (defaults overlaid with options), counters cleared
//   counters()                 touches of the centre, pinning, live records and messages
//   heldCount()                handlers waiting for releaseHeld
//   releaseHeld(where, count?) runs held handlers on a platform thread ("thread") or here ("here")
//   waitIdle(timeoutMs?)       blocks until no delivery is queued or running; false on timeout
//   releaseHeldAtTeardown()    runs every held handler, here, while this environment is torn down:
//                              before Node-API closes the functions made so far, after the last
//                              chance to deliver their messages
//
// options: bundleIdentifier (string|null), applicationBundle (boolean: whether a bundle with an
//   identifier is an application's; false for a tool with an embedded Info.plist),
//   authorizationStatus (number|bigint, or null for no settings object at all), granted (boolean),
//   error ({domain: string|null, code: number|bigint} | null), exception ({at: "centre"|"query"|
//   "after-accept", name: string|null} | null), delivery ("thread"|"sync"|"held"|"never"), delayMs,
//   repeat, threads (numbers), failImageLookup (boolean).

#include <node_api.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "standin_control.h"

namespace {

using notify_access::standin::Config;
using notify_access::standin::Delivery;
using notify_access::standin::Raise;

// Carries a message from the argument converters below up to the callback that called them. Reset,
// ReleaseHeld and WaitIdle catch it and turn it into a JavaScript TypeError, because a C++
// exception must not travel through Node-API's C frames. A new callback that uses these converters
// needs the same catch.
struct Bad {
  std::string message;
};

// Only marks the exception as pending; the C++ code runs on, so a caller must return to JavaScript
// straight after it. The null argument leaves the error without a code.
void throw_error(napi_env env, const std::string& message) {
  napi_throw_type_error(env, nullptr, message.c_str());
}

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type;
}

// Treats a missing property and one set to undefined alike, so both keep the default. A JavaScript
// null comes back as a value, since several options give null a meaning of their own.
std::optional<napi_value> property(napi_env env, napi_value object, const char* name) {
  bool has = false;
  napi_has_named_property(env, object, name, &has);
  if (!has) {
    return std::nullopt;
  }
  napi_value value = nullptr;
  napi_get_named_property(env, object, name, &value);
  if (type_of(env, value) == napi_undefined) {
    return std::nullopt;
  }
  return value;
}

// Converts without coercing: a number is refused, not turned into text. The first call asks only
// for the length in UTF-8 bytes, the second fills the string. For "tool" the length is 4 and the
// buffer size passed is 5, because Node-API also writes a zero byte, which lands on the string's
// own terminator.
std::string to_string(napi_env env, napi_value value, const char* what) {
  if (type_of(env, value) != napi_string) {
    throw Bad{std::string(what) + " must be a string"};
  }
  std::size_t length = 0;
  napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  std::string text(length, '\0');
  napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  return text;
}

std::optional<std::string> to_optional_string(napi_env env, napi_value value, const char* what) {
  if (type_of(env, value) == napi_null) {
    return std::nullopt;
  }
  return to_string(env, value, what);
}

// Accepts both types, since a number holds integers exactly only up to 2^53. A number loses its
// fraction, so 1.9 gives 1, and NaN gives 0; a bigint that does not fit 64 signed bits is refused
// rather than wrapped.
std::int64_t to_int64(napi_env env, napi_value value, const char* what) {
  switch (type_of(env, value)) {
    case napi_number: {
      std::int64_t result = 0;
      napi_get_value_int64(env, value, &result);
      return result;
    }
    case napi_bigint: {
      std::int64_t result = 0;
      bool lossless = false;
      napi_get_value_bigint_int64(env, value, &result, &lossless);
      if (!lossless) {
        throw Bad{std::string(what) + " out of range"};
      }
      return result;
    }
    default:
      throw Bad{std::string(what) + " must be a number or bigint"};
  }
}

bool to_bool(napi_env env, napi_value value, const char* what) {
  if (type_of(env, value) != napi_boolean) {
    throw Bad{std::string(what) + " must be a boolean"};
  }
  bool result = false;
  napi_get_value_bool(env, value, &result);
  return result;
}

// Both bounds are inclusive and are checked at 64 bits, before the cast: 4294967297 is refused
// here, whereas narrowing it first would have given 1.
int to_small(napi_env env, napi_value value, const char* what, int low, int high) {
  std::int64_t n = to_int64(env, value, what);
  if (n < low || n > high) {
    throw Bad{std::string(what) + " out of range"};
  }
  return static_cast<int>(n);
}

// Starts from the defaults in Config and overwrites just the options that are present. The first
// bad value throws and the half-filled Config is dropped; names it does not look up are ignored
// without an error.
Config read_config(napi_env env, napi_value options) {
  Config config;
  if (auto v = property(env, options, "bundleIdentifier")) {
    config.bundle_identifier = to_optional_string(env, *v, "bundleIdentifier");
  }
  if (auto v = property(env, options, "applicationBundle")) {
    config.application_bundle = to_bool(env, *v, "applicationBundle");
  }
  if (auto v = property(env, options, "authorizationStatus")) {
    // Three cases: left out keeps the default status 0, null empties the optional so that there is
    // no settings object, and a number or bigint sets the status.
    config.authorization_status = type_of(env, *v) == napi_null
                                      ? std::nullopt
                                      : std::optional<std::int64_t>(to_int64(env, *v, "authorizationStatus"));
  }
  if (auto v = property(env, options, "granted")) {
    config.granted = to_bool(env, *v, "granted");
  }
  // An object is enough to switch the error on: {} gives an error with code 0 and no domain, while
  // null is the same as leaving the option out.
  if (auto v = property(env, options, "error"); v && type_of(env, *v) != napi_null) {
    config.error = true;
    if (auto domain = property(env, *v, "domain")) {
      config.error_domain = to_optional_string(env, *domain, "error.domain");
    }
    if (auto code = property(env, *v, "code")) {
      config.error_code = to_int64(env, *code, "error.code");
    }
  }
  if (auto v = property(env, options, "exception"); v && type_of(env, *v) != napi_null) {
    auto at = property(env, *v, "at");
    // An exception object without "at" raises at the query, so { name: "X" } alone is a valid
    // option.
    std::string where = at ? to_string(env, *at, "exception.at") : "query";
    if (where == "centre") {
      config.raise = Raise::centre;
    } else if (where == "query") {
      config.raise = Raise::query;
    } else if (where == "after-accept") {
      config.raise = Raise::after_accept;
    } else {
      throw Bad{"exception.at must be centre, query or after-accept"};
    }
    if (auto name = property(env, *v, "name")) {
      config.exception_name = to_optional_string(env, *name, "exception.name");
    }
  }
  if (auto v = property(env, options, "delivery")) {
    std::string mode = to_string(env, *v, "delivery");
    if (mode == "thread") {
      config.delivery = Delivery::thread;
    } else if (mode == "sync") {
      config.delivery = Delivery::sync;
    } else if (mode == "held") {
      config.delivery = Delivery::held;
    } else if (mode == "never") {
      config.delivery = Delivery::never;
    } else {
      throw Bad{"delivery must be thread, sync, held or never"};
    }
  }
  if (auto v = property(env, options, "delayMs")) {
    config.delay_ms = to_small(env, *v, "delayMs", 0, 60000);
  }
  if (auto v = property(env, options, "repeat")) {
    // Zero is allowed here, unlike for threads, which must be at least 1.
    config.repeat = to_small(env, *v, "repeat", 0, 16);
  }
  if (auto v = property(env, options, "threads")) {
    config.threads = to_small(env, *v, "threads", 1, 64);
  }
  if (auto v = property(env, options, "failImageLookup")) {
    config.fail_image_lookup = to_bool(env, *v, "failImageLookup");
  }
  return config;
}

// The index must be 0 or 1, as only two slots are fetched. Node-API sets argc to the number of
// arguments really passed. The result is a C++ null for a missing or undefined argument, but a
// JavaScript null is returned as a value: waitIdle(null) therefore throws, while
// waitIdle(undefined) takes the default.
napi_value argument(napi_env env, napi_callback_info info, std::size_t index) {
  std::size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (index < argc && type_of(env, argv[index]) != napi_undefined) {
    return argv[index];
  }
  return nullptr;
}

napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  napi_create_double(env, value, &result);
  return result;
}

napi_value Reset(napi_env env, napi_callback_info info) {
  try {
    napi_value options = argument(env, info, 0);
    notify_access::standin::reset(options != nullptr ? read_config(env, options) : Config{});
  } catch (const Bad& bad) {
    throw_error(env, bad.message);
  }
  return nullptr;
}

// Copies one snapshot into a fresh object; deliveries that happen later do not change an object
// already returned.
napi_value Counters(napi_env env, napi_callback_info /*info*/) {
  auto c = notify_access::standin::counters();
  napi_value result = nullptr;
  napi_create_object(env, &result);
  auto set = [&](const char* name, napi_value value) { napi_set_named_property(env, result, name, value); };
  auto set_number = [&](const char* name, std::int64_t value) {
    set(name, number(env, static_cast<double>(value)));
  };
  set_number("bundleChecks", c.bundle_checks);
  set_number("applicationChecks", c.application_checks);
  set_number("centreObtained", c.centre_obtained);
  set_number("settingsQueries", c.settings_queries);
  set_number("authorizationRequests", c.authorization_requests);
  // Passes through a signed integer and then a double, so option bits come out exact as long as
  // the value stays below 2^53.
  set_number("lastOptions", static_cast<std::int64_t>(c.last_options));
  set_number("handlerRuns", c.handler_runs);
  set_number("deliveryThreads", c.delivery_threads);
  // From here on the values are not cleared by reset, so a test has to compare them with a reading
  // taken earlier.
  set_number("imageLookups", c.image_lookups);
  set_number("imagesPinned", c.images_pinned);
  napi_value path = nullptr;
  napi_create_string_utf8(env, c.pinned_path.c_str(), c.pinned_path.size(), &path);
  set("pinnedPath", path);
  set_number("recordsMade", c.records_made);
  set_number("recordsLive", c.records_live);
  set_number("messagesLive", c.messages_live);
  set_number("completionsDropped", c.completions_dropped);
  return result;
}

napi_value HeldCount(napi_env env, napi_callback_info /*info*/) {
  return number(env, static_cast<double>(notify_access::standin::held_count()));
}

// Returns how many handlers were released. With "here" they run on the JavaScript thread, inside
// this call; "thread" is the default.
napi_value ReleaseHeld(napi_env env, napi_callback_info info) {
  try {
    napi_value where = argument(env, info, 0);
    std::string place = where != nullptr ? to_string(env, where, "where") : "thread";
    if (place != "thread" && place != "here") {
      throw Bad{"where must be thread or here"};
    }
    // The largest size_t stands for all held handlers. A count from JavaScript is limited to the
    // int range, and 0 releases none.
    std::size_t count = std::numeric_limits<std::size_t>::max();
    if (napi_value n = argument(env, info, 1)) {
      count = static_cast<std::size_t>(to_small(env, n, "count", 0, std::numeric_limits<int>::max()));
    }
    return number(env, static_cast<double>(notify_access::standin::release_held(place == "thread", count)));
  } catch (const Bad& bad) {
    throw_error(env, bad.message);
    return nullptr;
  }
}

// Blocks the JavaScript thread, so no callback or promise handler of this environment can run
// meanwhile. A true result means the platform's deliveries are over, not that JavaScript has seen
// their results; a test must still let the event loop turn.
napi_value WaitIdle(napi_env env, napi_callback_info info) {
  int timeout_ms = 10000;
  try {
    if (napi_value t = argument(env, info, 0)) {
      timeout_ms = to_small(env, t, "timeoutMs", 0, 600000);
    }
  } catch (const Bad& bad) {
    throw_error(env, bad.message);
    return nullptr;
  }
  napi_value result = nullptr;
  napi_get_boolean(env, notify_access::standin::wait_idle(timeout_ms), &result);
  return result;
}

// Cleanup hooks run newest first, so this one runs before those of the functions made earlier.
napi_value ReleaseHeldAtTeardown(napi_env env, napi_callback_info /*info*/) {
  // The environment is the hook's argument, so each environment may register it once.
  napi_add_env_cleanup_hook(
      env,
      [](void*) { notify_access::standin::release_held(false, std::numeric_limits<std::size_t>::max()); },
      env);
  // Nothing has been released yet: the handlers stay held until teardown, and those that
  // releaseHeld runs before then are no longer there for the hook.
  return nullptr;
}

}  // namespace

NAPI_MODULE_INIT() {
  const struct {
    const char* name;
    napi_callback callback;
  } functions[] = {{"reset", Reset},         {"counters", Counters},
                   {"heldCount", HeldCount}, {"releaseHeld", ReleaseHeld},
                   {"waitIdle", WaitIdle},   {"releaseHeldAtTeardown", ReleaseHeldAtTeardown}};
  for (const auto& f : functions) {
    napi_value function = nullptr;
    // The table's name serves as both the function's own name and its export key. The null data
    // pointer fits because the callbacks keep no state of their own.
    napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.callback, nullptr, &function);
    napi_set_named_property(env, exports, f.name, function);
  }
  return exports;
}
