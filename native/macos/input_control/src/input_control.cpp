// input_control: synthesises tagged pointer, scroll, key and text input, releases held input, and
// answers the permission and quit-source questions. Every call validates its whole argument before it
// touches the platform, owns what it creates and releases all of it before returning.

#include <node_api.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform.h"
#include "tables.h"

namespace input_control {

namespace {

namespace pf = platform;

constexpr const char* kInvalidArgument = "invalid_argument";
constexpr const char* kExecutionFailed = "execution_failed";
constexpr const char* kEventSourceFailed = "event source failed";

// Byte caps of the string fields; longer strings are cut, not refused.
constexpr size_t kShortNameCap = 15;  // type, button
constexpr size_t kKeyNameCap = 64;    // key and each modifier
constexpr size_t kTextCap = 10240;    // text

constexpr double kCoordinateLimit = 100000;
constexpr uint32_t kMaxModifiers = 4;
constexpr size_t kMaxUnicodeUnits = 16;

// Sole owner of one platform object; releasing on scope exit makes "release on every path" structural.
template <class T>
class Owned {
 public:
  explicit Owned(T* object = nullptr) : object_(object) {}
  ~Owned() { reset(); }
  Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Owned& operator=(Owned&&) = delete;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ != nullptr) pf::release(std::exchange(object_, nullptr));
  }

 private:
  T* object_;
};

// A field read can leave the engine's own exception pending (a null payload cannot be turned into an
// object, a getter may throw); it gives way to ours so that every refusal carries a code.
napi_value throw_error(napi_env env, const char* code, const char* message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  napi_throw_error(env, code, message);
  return nullptr;
}

napi_value undefined_value(napi_env env) {
  napi_value result;
  napi_get_undefined(env, &result);
  return result;
}

// Asks for at most one argument; a call with none or several is refused by the injection functions.
bool single_argument(napi_env env, napi_callback_info info, napi_value* arg) {
  size_t argc = 1;
  *arg = nullptr;
  if (napi_get_cb_info(env, info, &argc, arg, nullptr, nullptr) != napi_ok) return false;
  return argc == 1;
}

// Reads a string of at most cap bytes into buf (cap + 1 bytes), cut without error. The empty string
// fails; the text then ends at its first NUL, which may leave it empty for the caller to judge.
bool read_string(napi_env env, napi_value value, char* buf, size_t cap, std::string_view* text) {
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, buf, cap + 1, &copied) != napi_ok || copied == 0) return false;
  *text = std::string_view(buf, std::strlen(buf));
  return true;
}

bool read_string_field(napi_env env, napi_value payload, const char* name, char* buf, size_t cap,
                       std::string_view* text) {
  napi_value value;
  if (napi_get_named_property(env, payload, name, &value) != napi_ok) return false;
  return read_string(env, value, buf, cap, text);
}

bool read_coordinate_field(napi_env env, napi_value payload, const char* name, double* out) {
  napi_value value;
  if (napi_get_named_property(env, payload, name, &value) != napi_ok) return false;
  if (napi_get_value_double(env, value, out) != napi_ok) return false;
  // NaN fails both comparisons, the infinities fail one.
  return *out >= -kCoordinateLimit && *out <= kCoordinateLimit;
}

// Only a number passes; its fraction is dropped and NaN or an infinity reads as 0. The zero test is
// the caller's, since injectKey makes it after reading the modifiers.
bool read_tag_field(napi_env env, napi_value payload, int64_t* tag) {
  napi_value value;
  if (napi_get_named_property(env, payload, "userData", &value) != napi_ok) return false;
  return napi_get_value_int64(env, value, tag) == napi_ok;
}

bool read_flag_field(napi_env env, napi_value payload, const char* name, bool* out) {
  napi_value value;
  if (napi_get_named_property(env, payload, name, &value) != napi_ok) return false;
  return napi_get_value_bool(env, value, out) == napi_ok;
}

// A private source whose events carry the tag, or nothing.
Owned<pf::EventSource> tagged_source(int64_t tag) {
  Owned<pf::EventSource> source(pf::event_source_create(kEventSourceStatePrivate));
  if (source) pf::event_source_set_user_data(source.get(), tag);
  return source;
}

// Writes a non-zero tag into the event, posts it at the HID tap and releases it.
void post_tagged_event(Owned<pf::Event> event, int64_t tag) {
  if (tag != 0) pf::event_set_integer_field(event.get(), kEventSourceUserDataField, tag);
  pf::event_post(kHIDEventTap, event.get());
}

// Builds the one event of an injection call from a new tagged source. The source is released right
// after the creation call whether or not it succeeded. On failure the matching error is thrown and
// nothing is returned.
template <class Create>
Owned<pf::Event> create_from_tagged_source(napi_env env, int64_t tag, const char* event_failed,
                                           Create create) {
  Owned<pf::EventSource> source = tagged_source(tag);
  if (!source) {
    throw_error(env, kExecutionFailed, kEventSourceFailed);
    return Owned<pf::Event>();
  }
  Owned<pf::Event> event(create(source.get()));
  source.reset();
  if (!event) throw_error(env, kExecutionFailed, event_failed);
  return event;
}

napi_value InjectMouse(napi_env env, napi_callback_info info) {
  napi_value payload;
  if (!single_argument(env, info, &payload)) {
    return throw_error(env, kInvalidArgument, "injectMouse payload required");
  }
  char type_buf[kShortNameCap + 1];
  char button_buf[kShortNameCap + 1];
  std::string_view type_name, button_name;
  pf::Point position;
  int64_t tag = 0;
  if (!read_string_field(env, payload, "type", type_buf, kShortNameCap, &type_name) ||
      !read_string_field(env, payload, "button", button_buf, kShortNameCap, &button_name) ||
      !read_coordinate_field(env, payload, "x", &position.x) ||
      !read_coordinate_field(env, payload, "y", &position.y) || !read_tag_field(env, payload, &tag) ||
      tag == 0) {
    return throw_error(env, kInvalidArgument, "injectMouse fields invalid");
  }
  const Button button = button_from_name(button_name);
  const std::optional<uint32_t> type = mouse_event_type(type_name, button);
  if (!type) return throw_error(env, kInvalidArgument, "injectMouse type invalid");

  Owned<pf::Event> event =
      create_from_tagged_source(env, tag, "mouse event failed", [&](pf::EventSource* source) {
        return pf::mouse_event_create(source, *type, position, button.number);
      });
  if (!event) return nullptr;
  post_tagged_event(std::move(event), tag);
  return undefined_value(env);
}

napi_value InjectScroll(napi_env env, napi_callback_info info) {
  napi_value payload;
  if (!single_argument(env, info, &payload)) {
    return throw_error(env, kInvalidArgument, "injectScroll payload required");
  }
  pf::Point position;
  double delta_x = 0, delta_y = 0;
  int64_t tag = 0;
  if (!read_coordinate_field(env, payload, "x", &position.x) ||
      !read_coordinate_field(env, payload, "y", &position.y) ||
      !read_coordinate_field(env, payload, "deltaX", &delta_x) ||
      !read_coordinate_field(env, payload, "deltaY", &delta_y) || !read_tag_field(env, payload, &tag) ||
      tag == 0) {
    return throw_error(env, kInvalidArgument, "injectScroll fields invalid");
  }
  const int32_t vertical = wheel_value(delta_y);
  const int32_t horizontal = wheel_value(delta_x);

  Owned<pf::Event> event =
      create_from_tagged_source(env, tag, "scroll event failed", [&](pf::EventSource* source) {
        return pf::scroll_event_create(source, kScrollUnitPixel, 2, vertical, horizontal);
      });
  if (!event) return nullptr;
  pf::event_set_location(event.get(), position);
  post_tagged_event(std::move(event), tag);
  return undefined_value(env);
}

// The modifiers field: an array of at most four known names, or absent, undefined or null.
bool read_modifiers(napi_env env, napi_value payload, uint64_t* flags) {
  *flags = 0;
  napi_value value;
  bool is_array = false;
  if (napi_get_named_property(env, payload, "modifiers", &value) != napi_ok ||
      napi_is_array(env, value, &is_array) != napi_ok) {
    return false;
  }
  if (!is_array) {
    napi_valuetype kind;
    if (napi_typeof(env, value, &kind) != napi_ok) return false;
    return kind == napi_undefined || kind == napi_null;
  }
  uint32_t count = 0;
  if (napi_get_array_length(env, value, &count) != napi_ok || count > kMaxModifiers) return false;
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element;
    char buf[kKeyNameCap + 1];
    std::string_view name;
    if (napi_get_element(env, value, i, &element) != napi_ok ||
        !read_string(env, element, buf, kKeyNameCap, &name)) {
      return false;
    }
    const std::optional<uint64_t> mask = modifier_flag_from_name(name);
    if (!mask) return false;
    *flags |= *mask;
  }
  return true;
}

napi_value InjectKey(napi_env env, napi_callback_info info) {
  napi_value payload;
  if (!single_argument(env, info, &payload)) {
    return throw_error(env, kInvalidArgument, "injectKey payload required");
  }
  char key_buf[kKeyNameCap + 1];
  std::string_view key_name;
  bool down = false;
  int64_t tag = 0;
  uint64_t flags = 0;
  if (!read_string_field(env, payload, "key", key_buf, kKeyNameCap, &key_name) ||
      !read_flag_field(env, payload, "down", &down) || !read_tag_field(env, payload, &tag) ||
      !read_modifiers(env, payload, &flags) || tag == 0) {
    return throw_error(env, kInvalidArgument, "injectKey fields invalid");
  }
  const std::optional<uint16_t> key_code = key_code_from_name(key_name);
  if (!key_code) return throw_error(env, kInvalidArgument, "unknown key");

  Owned<pf::Event> event = create_from_tagged_source(
      env, tag, "key event failed",
      [&](pf::EventSource* source) { return pf::keyboard_event_create(source, *key_code, down); });
  if (!event) return nullptr;
  // Always set, so the event carries exactly the listed modifiers and none left over from elsewhere.
  pf::event_set_flags(event.get(), flags);
  post_tagged_event(std::move(event), tag);
  return undefined_value(env);
}

napi_value InjectUnicode(napi_env env, napi_callback_info info) {
  napi_value payload;
  if (!single_argument(env, info, &payload)) {
    return throw_error(env, kInvalidArgument, "injectUnicode payload required");
  }
  // On the stack: a getter on the payload may call back into this function.
  char text_buf[kTextCap + 1];
  std::string_view text;
  int64_t tag = 0;
  if (!read_string_field(env, payload, "text", text_buf, kTextCap, &text) ||
      !read_tag_field(env, payload, &tag) || tag == 0) {
    return throw_error(env, kInvalidArgument, "injectUnicode fields invalid");
  }

  uint16_t units[kMaxUnicodeUnits];
  size_t count = 0;
  {
    // The platform string reads the text up to its first NUL and refuses ill-formed UTF-8.
    Owned<pf::Text> string(pf::text_from_utf8(text_buf));
    const size_t length = string ? pf::text_length(string.get()) : 0;
    if (length == 0) return throw_error(env, kInvalidArgument, "text is required");
    // Units past the sixteenth are dropped, even when that splits a surrogate pair.
    count = length < kMaxUnicodeUnits ? length : kMaxUnicodeUnits;
    pf::text_copy_units(string.get(), count, units);
  }

  Owned<pf::Event> event = create_from_tagged_source(
      env, tag, "unicode event failed",
      [](pf::EventSource* source) { return pf::keyboard_event_create(source, 0, true); });
  if (!event) return nullptr;
  pf::event_set_unicode_string(event.get(), count, units);
  post_tagged_event(std::move(event), tag);
  return undefined_value(env);
}

napi_value ReleaseHeldInput(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  int64_t tag = 0;
  // The tag is optional here: anything that is not a number leaves the release untagged.
  if (napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr) == napi_ok && argc >= 1 &&
      napi_get_value_int64(env, arg, &tag) != napi_ok) {
    tag = 0;
  }

  pf::Point position;
  if (Owned<pf::Event> here(pf::event_create()); here) position = pf::event_location(here.get());

  Owned<pf::EventSource> source(pf::event_source_create(kEventSourceStatePrivate));
  if (!source) return throw_error(env, kExecutionFailed, kEventSourceFailed);
  if (tag != 0) pf::event_source_set_user_data(source.get(), tag);

  for (const ReleaseRow& row : kReleasePlan) {
    Owned<pf::Event> event(row.mouse ? pf::mouse_event_create(source.get(), row.type, position, row.button)
                                     : pf::keyboard_event_create(source.get(), row.key_code, false));
    // A row the platform cannot build is skipped so the others still get released.
    if (event) post_tagged_event(std::move(event), tag);
  }
  return undefined_value(env);
}

// An optional boolean first argument; anything but a boolean true counts as false.
bool optional_flag(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  bool flag = false;
  if (napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr) == napi_ok && argc >= 1 &&
      napi_get_value_bool(env, arg, &flag) != napi_ok) {
    flag = false;
  }
  return flag;
}

napi_value boolean_value(napi_env env, bool value) {
  napi_value result;
  napi_get_boolean(env, value, &result);
  return result;
}

napi_value AccessibilityTrusted(napi_env env, napi_callback_info info) {
  return boolean_value(env, pf::accessibility_trusted(optional_flag(env, info)));
}

napi_value ScreenCaptureGranted(napi_env env, napi_callback_info info) {
  const bool request = optional_flag(env, info);
  bool granted = pf::screen_capture_preflight();
  if (!granted && request) granted = pf::screen_capture_request();
  return boolean_value(env, granted);
}

napi_value QuitRequestSource(napi_env env, napi_callback_info) {
  napi_value result, null_value;
  napi_create_object(env, &result);
  napi_get_null(env, &null_value);
  napi_set_named_property(env, result, "appActive", boolean_value(env, pf::application_active()));

  Owned<pf::AppleEvent> event(pf::current_apple_event());
  const bool quit = event && pf::apple_event_class(event.get()) == kCoreEventClass &&
                    pf::apple_event_id(event.get()) == kAEQuitApplication;
  napi_set_named_property(env, result, "quitEvent", boolean_value(env, quit));
  napi_set_named_property(env, result, "senderBundleId", null_value);
  napi_set_named_property(env, result, "senderPid", null_value);
  if (!quit) return result;

  Owned<pf::AppleEvent> address(pf::apple_event_attribute(event.get(), kKeyAddressAttr));
  if (!address) return result;
  const uint32_t type = pf::descriptor_type(address.get());
  if (type == kTypeApplicationBundleID) {
    if (std::optional<std::string> id = pf::descriptor_utf8_text(address.get())) {
      napi_value value;
      napi_create_string_utf8(env, id->c_str(), NAPI_AUTO_LENGTH, &value);
      napi_set_named_property(env, result, "senderBundleId", value);
    }
  } else if (type == kTypeKernelProcessID) {
    const std::vector<uint8_t> data = pf::descriptor_data(address.get());
    if (data.size() != sizeof(int32_t)) return result;
    int32_t pid;
    std::memcpy(&pid, data.data(), sizeof pid);
    napi_value value;
    napi_create_int32(env, pid, &value);
    napi_set_named_property(env, result, "senderPid", value);
    if (std::optional<std::string> id = pf::running_application_bundle_id(pid)) {
      napi_create_string_utf8(env, id->c_str(), NAPI_AUTO_LENGTH, &value);
      napi_set_named_property(env, result, "senderBundleId", value);
    }
  }
  return result;
}

}  // namespace

}  // namespace input_control

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace input_control;
  struct Export {
    const char* name;
    napi_callback entry;
  };
  static constexpr Export kExports[] = {
      {"accessibilityTrusted", AccessibilityTrusted},
      {"screenCaptureGranted", ScreenCaptureGranted},
      {"injectMouse", InjectMouse},
      {"injectScroll", InjectScroll},
      {"injectKey", InjectKey},
      {"injectUnicode", InjectUnicode},
      {"releaseHeldInput", ReleaseHeldInput},
      {"quitRequestSource", QuitRequestSource},
  };
  for (const Export& e : kExports) {
    napi_value fn;
    napi_create_function(env, e.name, NAPI_AUTO_LENGTH, e.entry, nullptr, &fn);
    napi_set_named_property(env, exports, e.name, fn);
  }
  return exports;
}

}  // extern "C"
