// input_control_events: a test-only module for the real-Mac suite, never shipped. It is the addon's
// own core and platform layer built once more with posting swapped for capture (see CMakeLists.txt),
// so that every kind of event the addon makes can be read back as the frameworks built it: no
// permission is needed and nothing reaches the session. The addon's own exports stay its own.
//
//   the addon's eight functions  as in input_control.node, except that events are kept, not posted
//   takeEvents()                 the events kept since the last call, oldest first, each
//                                {tap, type, x, y, flags, button, clickState, keyCode, unicode,
//                                 unicodeLength, scrollContinuous, scrollPoint1, scrollPoint2, userData}
//                                (flags and userData, field 42, as BigInt)
//   sourceStamp(tag)             a mouse, a scroll and a key event made by the platform layer from a
//                                private source given the tag, without field 42 written: their
//                                [{type, userData}], so the source's user data is seen on its own

#include <CoreGraphics/CoreGraphics.h>
#include <node_api.h>

#include <cstdint>
#include <vector>

#include "platform.h"
#include "tables.h"

// The core's registration, renamed for this module so that this file's can add to it.
extern "C" napi_value input_control_register_module(napi_env env, napi_value exports);

namespace {

struct Kept {
  uint32_t tap;
  CGEventRef event;
};

std::vector<Kept>& kept() {
  static std::vector<Kept> events;
  return events;
}

CGEventRef cg(input_control::platform::Event* event) { return reinterpret_cast<CGEventRef>(event); }

napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  napi_create_double(env, value, &result);
  return result;
}

napi_value bigint(napi_env env, int64_t value) {
  napi_value result = nullptr;
  napi_create_bigint_int64(env, value, &result);
  return result;
}

int64_t field(CGEventRef event, CGEventField which) { return CGEventGetIntegerValueField(event, which); }

napi_value fields(napi_env env, uint32_t tap, CGEventRef event) {
  napi_value out = nullptr;
  napi_create_object(env, &out);
  auto set = [&](const char* name, napi_value value) { napi_set_named_property(env, out, name, value); };
  const CGPoint at = CGEventGetLocation(event);
  UniChar units[64];
  UniCharCount length = 0;
  CGEventKeyboardGetUnicodeString(event, 64, &length, units);
  napi_value unicode = nullptr;
  napi_create_string_utf16(env, reinterpret_cast<const char16_t*>(units), length, &unicode);

  set("tap", number(env, tap));
  set("type", number(env, CGEventGetType(event)));
  set("x", number(env, at.x));
  set("y", number(env, at.y));
  set("flags", bigint(env, static_cast<int64_t>(CGEventGetFlags(event))));
  set("button", number(env, field(event, kCGMouseEventButtonNumber)));
  set("clickState", number(env, field(event, kCGMouseEventClickState)));
  set("keyCode", number(env, field(event, kCGKeyboardEventKeycode)));
  set("unicode", unicode);
  set("unicodeLength", number(env, length));
  set("scrollContinuous", number(env, field(event, kCGScrollWheelEventIsContinuous)));
  set("scrollPoint1", number(env, field(event, kCGScrollWheelEventPointDeltaAxis1)));
  set("scrollPoint2", number(env, field(event, kCGScrollWheelEventPointDeltaAxis2)));
  set("userData", bigint(env, field(event, kCGEventSourceUserData)));
  return out;
}

napi_value TakeEvents(napi_env env, napi_callback_info /*info*/) {
  napi_value list = nullptr;
  napi_create_array_with_length(env, kept().size(), &list);
  uint32_t i = 0;
  for (const Kept& k : kept()) {
    napi_set_element(env, list, i++, fields(env, k.tap, k.event));
    CFRelease(k.event);
  }
  kept().clear();
  return list;
}

napi_value SourceStamp(napi_env env, napi_callback_info info) {
  namespace pf = input_control::platform;
  size_t argc = 1;
  napi_value arg = nullptr;
  int64_t tag = 0;
  napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr);
  if (argc < 1 || napi_get_value_int64(env, arg, &tag) != napi_ok) {
    napi_throw_type_error(env, nullptr, "sourceStamp(tag): tag must be a number");
    return nullptr;
  }
  pf::EventSource* source = pf::event_source_create(input_control::kEventSourceStatePrivate);
  if (source == nullptr) {
    napi_throw_error(env, nullptr, "no event source");
    return nullptr;
  }
  pf::event_source_set_user_data(source, tag);
  pf::Event* events[] = {
      pf::mouse_event_create(source, input_control::kEventMouseMoved, {1, 1},
                             input_control::kMouseButtonLeft),
      pf::scroll_event_create(source, input_control::kScrollUnitPixel, 2, 1, 0),
      pf::keyboard_event_create(source, 0, true),
  };
  pf::release(source);
  napi_value list = nullptr;
  napi_create_array(env, &list);
  uint32_t i = 0;
  bool made = true;
  for (pf::Event* event : events) {
    if (event == nullptr) {
      made = false;
      continue;
    }
    napi_value entry = nullptr;
    napi_create_object(env, &entry);
    napi_set_named_property(env, entry, "type", number(env, CGEventGetType(cg(event))));
    napi_set_named_property(env, entry, "userData", bigint(env, field(cg(event), kCGEventSourceUserData)));
    napi_set_element(env, list, i++, entry);
    pf::release(event);
  }
  if (!made) {
    napi_throw_error(env, nullptr, "the platform made no event");
    return nullptr;
  }
  return list;
}

}  // namespace

// Kept instead of posted: the core releases its own reference after posting, so keep one.
namespace input_control::platform {
void event_post(uint32_t tap, Event* event) {
  CFRetain(cg(event));
  kept().push_back({tap, cg(event)});
}
}  // namespace input_control::platform

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  input_control_register_module(env, exports);
  const struct {
    const char* name;
    napi_callback entry;
  } extra[] = {{"takeEvents", TakeEvents}, {"sourceStamp", SourceStamp}};
  for (const auto& e : extra) {
    napi_value fn = nullptr;
    napi_create_function(env, e.name, NAPI_AUTO_LENGTH, e.entry, nullptr, &fn);
    napi_set_named_property(env, exports, e.name, fn);
  }
  return exports;
}
