// input_control_testing: the tests' handle on the stand-in platform. reset(options) configures it and
// turns recording on; log(), posted() and counts() read back what the addon did.

#include <node_api.h>

#include <cmath>
#include <cstring>
#include <string>

#include "standin.h"
#include "tables.h"

namespace {

using namespace input_control::standin;

napi_value get(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  napi_get_named_property(env, object, name, &value);
  return value;
}

bool is_nullish(napi_env env, napi_value value) {
  napi_valuetype t = napi_undefined;
  if (value != nullptr) napi_typeof(env, value, &t);
  return t == napi_undefined || t == napi_null;
}

bool get_bool(napi_env env, napi_value object, const char* name, bool fallback) {
  bool b = fallback;
  if (napi_get_value_bool(env, get(env, object, name), &b) != napi_ok) return fallback;
  return b;
}

double get_number(napi_env env, napi_value value) {
  double d = 0;
  napi_get_value_double(env, value, &d);
  return d;
}

std::string get_string(napi_env env, napi_value value) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
  std::string s(length, '\0');
  napi_get_value_string_utf8(env, value, s.data(), length + 1, &length);
  return s;
}

// A four-character code given as a string of four ASCII characters, or as a number.
uint32_t get_code(napi_env env, napi_value value) {
  napi_valuetype t;
  napi_typeof(env, value, &t);
  if (t == napi_number) return uint32_t(get_number(env, value));
  const std::string s = get_string(env, value);
  if (s.size() != 4) {
    napi_throw_error(env, nullptr, "four-character code expected");
    return 0;
  }
  uint32_t code = 0;
  for (char c : s) code = code << 8 | uint8_t(c);
  return code;
}

std::vector<uint8_t> get_bytes(napi_env env, napi_value value) {
  bool is_typed = false;
  napi_is_typedarray(env, value, &is_typed);
  if (!is_typed) {
    napi_throw_type_error(env, nullptr, "Uint8Array expected");
    return {};
  }
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + length);
}

Creation creation_from_name(napi_env env, const std::string& name) {
  static const std::pair<const char*, Creation> kNames[] = {
      {"source", Creation::source},          {"mouse", Creation::mouse},         {"scroll", Creation::scroll},
      {"keyboard", Creation::keyboard},      {"event", Creation::event},         {"text", Creation::text},
      {"appleEvent", Creation::apple_event}, {"attribute", Creation::attribute},
  };
  for (const auto& [n, c] : kNames) {
    if (name == n) return c;
  }
  napi_throw_error(env, nullptr, ("unknown creation kind: " + name).c_str());
  return Creation::source;
}

// reset({recording, accessibilityTrusted, screenCapturePreflight, screenCaptureRequest, appActive,
//        pointer: {x, y}, appleEvent: {eventClass, eventId, address: {type, data}},
//        runningApplications: {[pid]: bundleId | null}, fail: [{what, nth}]})
napi_value Reset(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value options = nullptr;
  napi_get_cb_info(env, info, &argc, &options, nullptr, nullptr);
  Config config;
  config.recording = true;
  if (argc >= 1 && !is_nullish(env, options)) {
    config.recording = get_bool(env, options, "recording", true);
    config.accessibility_trusted = get_bool(env, options, "accessibilityTrusted", false);
    config.screen_capture_preflight = get_bool(env, options, "screenCapturePreflight", false);
    config.screen_capture_request = get_bool(env, options, "screenCaptureRequest", false);
    config.application_active = get_bool(env, options, "appActive", false);

    if (napi_value pointer = get(env, options, "pointer"); !is_nullish(env, pointer)) {
      config.pointer = {get_number(env, get(env, pointer, "x")), get_number(env, get(env, pointer, "y"))};
    }
    if (napi_value ev = get(env, options, "appleEvent"); !is_nullish(env, ev)) {
      AppleEventSetup setup;
      setup.event_class = get_code(env, get(env, ev, "eventClass"));
      setup.event_id = get_code(env, get(env, ev, "eventId"));
      if (napi_value address = get(env, ev, "address"); !is_nullish(env, address)) {
        setup.address.emplace(get_code(env, get(env, address, "type")),
                              get_bytes(env, get(env, address, "data")));
      }
      config.apple_event = std::move(setup);
    }
    if (napi_value apps = get(env, options, "runningApplications"); !is_nullish(env, apps)) {
      napi_value keys;
      uint32_t n = 0;
      napi_get_property_names(env, apps, &keys);
      napi_get_array_length(env, keys, &n);
      for (uint32_t i = 0; i < n; ++i) {
        napi_value key, value;
        napi_get_element(env, keys, i, &key);
        napi_get_property(env, apps, key, &value);
        const int32_t pid = int32_t(std::stol(get_string(env, key)));
        config.running_applications[pid] =
            is_nullish(env, value) ? std::nullopt : std::optional<std::string>(get_string(env, value));
      }
    }
    if (napi_value fail = get(env, options, "fail"); !is_nullish(env, fail)) {
      uint32_t n = 0;
      napi_get_array_length(env, fail, &n);
      for (uint32_t i = 0; i < n; ++i) {
        napi_value entry;
        napi_get_element(env, fail, i, &entry);
        Failure f{creation_from_name(env, get_string(env, get(env, entry, "what")))};
        if (napi_value nth = get(env, entry, "nth"); !is_nullish(env, nth))
          f.nth = uint32_t(get_number(env, nth));
        config.failures.push_back(f);
      }
    }
  }
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) reset(config);
  return nullptr;
}

napi_value to_js(napi_env env, const Value& value) {
  napi_value out = nullptr;
  if (std::holds_alternative<Null>(value)) {
    napi_get_null(env, &out);
  } else if (const bool* b = std::get_if<bool>(&value)) {
    napi_get_boolean(env, *b, &out);
  } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
    napi_create_int64(env, *i, &out);
  } else if (const double* d = std::get_if<double>(&value)) {
    napi_create_double(env, *d, &out);
  } else if (const Int64* big = std::get_if<Int64>(&value)) {
    napi_create_bigint_int64(env, big->value, &out);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    napi_create_string_utf8(env, s->data(), s->size(), &out);
  } else if (const auto* units = std::get_if<std::vector<uint16_t>>(&value)) {
    napi_create_array_with_length(env, units->size(), &out);
    for (size_t k = 0; k < units->size(); ++k) {
      napi_value u;
      napi_create_uint32(env, (*units)[k], &u);
      napi_set_element(env, out, uint32_t(k), u);
    }
  }
  return out;
}

void set(napi_env env, napi_value object, const char* name, const Value& value) {
  napi_set_named_property(env, object, name, to_js(env, value));
}

napi_value point(napi_env env, const input_control::platform::Point& p) {
  napi_value out;
  napi_create_object(env, &out);
  set(env, out, "x", p.x);
  set(env, out, "y", p.y);
  return out;
}

napi_value Log(napi_env env, napi_callback_info) {
  const std::vector<Record>& all = records();
  napi_value out;
  napi_create_array_with_length(env, all.size(), &out);
  for (size_t i = 0; i < all.size(); ++i) {
    napi_value r;
    napi_create_object(env, &r);
    set(env, r, "op", all[i].op);
    for (const auto& [name, value] : all[i].args) set(env, r, name.c_str(), value);
    napi_set_element(env, out, uint32_t(i), r);
  }
  return out;
}

// Each posted event as it stood when it was posted, with only the properties of its kind.
napi_value PostedFn(napi_env env, napi_callback_info) {
  const std::vector<input_control::standin::Posted>& all = posted();
  napi_value out;
  napi_create_array_with_length(env, all.size(), &out);
  for (size_t i = 0; i < all.size(); ++i) {
    const EventState& e = all[i].event;
    napi_value r;
    napi_create_object(env, &r);
    set(env, r, "tap", int64_t(all[i].tap));
    set(env, r, "id", int64_t(all[i].id));
    switch (e.kind) {
      case EventKind::mouse:
        set(env, r, "kind", std::string("mouse"));
        set(env, r, "type", int64_t(e.type));
        set(env, r, "x", e.position.x);
        set(env, r, "y", e.position.y);
        set(env, r, "button", int64_t(e.button));
        break;
      case EventKind::scroll:
        set(env, r, "kind", std::string("scroll"));
        set(env, r, "units", int64_t(e.units));
        set(env, r, "wheelCount", int64_t(e.wheel_count));
        set(env, r, "wheel1", int64_t(e.wheel1));
        set(env, r, "wheel2", int64_t(e.wheel2));
        break;
      case EventKind::keyboard:
        set(env, r, "kind", std::string("keyboard"));
        set(env, r, "keyCode", int64_t(e.key_code));
        set(env, r, "keyDown", e.key_down);
        break;
      case EventKind::plain:
        set(env, r, "kind", std::string("plain"));
        break;
    }
    // if/else rather than a conditional of two temporaries, whose destruction GCC 12 at -O3 reports
    // as reading uninitialised members of the variant.
    if (e.flags) {
      set(env, r, "flags", int64_t(*e.flags));
    } else {
      set(env, r, "flags", Null{});
    }
    if (e.location) {
      napi_set_named_property(env, r, "location", point(env, *e.location));
    } else {
      set(env, r, "location", Null{});
    }
    if (e.unicode) {
      set(env, r, "unicode", *e.unicode);
    } else {
      set(env, r, "unicode", Null{});
    }
    if (e.source_user_data) {
      set(env, r, "sourceUserData", Int64{*e.source_user_data});
    } else {
      set(env, r, "sourceUserData", Null{});
    }
    napi_value fields;
    napi_create_object(env, &fields);
    for (const auto& [field, value] : e.integer_fields) {
      set(env, fields, std::to_string(field).c_str(), Int64{value});
    }
    napi_set_named_property(env, r, "fields", fields);
    napi_set_element(env, out, uint32_t(i), r);
  }
  return out;
}

napi_value CountsFn(napi_env env, napi_callback_info) {
  const Counts c = counts();
  napi_value out;
  napi_create_object(env, &out);
  set(env, out, "created", int64_t(c.created));
  set(env, out, "released", int64_t(c.released));
  set(env, out, "live", int64_t(c.live));
  set(env, out, "badReleases", int64_t(c.bad_releases));
  return out;
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  const std::pair<const char*, napi_callback> fns[] = {
      {"reset", Reset}, {"log", Log}, {"posted", PostedFn}, {"counts", CountsFn}};
  for (const auto& [name, cb] : fns) {
    napi_value fn;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn);
    napi_set_named_property(env, exports, name, fn);
  }
  return exports;
}
