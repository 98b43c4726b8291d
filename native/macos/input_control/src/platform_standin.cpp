// The platform as input_control sees it on systems without the macOS frameworks: a model of just what
// the addon relies on, recording what it is asked to do when tests turn recording on.

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "platform.h"
#include "standin.h"
#include "tables.h"

namespace input_control::standin {

namespace {

enum class ObjectKind { source, event, text, apple_event, descriptor };

struct Object {
  ObjectKind kind;
  bool placeholder = false;
  uint64_t id = 0;
  std::optional<int64_t> user_data;  // source
  EventState event;                  // event
  std::vector<uint16_t> units;       // text
  uint32_t event_class = 0;          // apple event
  uint32_t event_id = 0;
  std::optional<std::pair<uint32_t, std::vector<uint8_t>>> address;
  uint32_t descriptor_type = 0;  // descriptor
  std::vector<uint8_t> data;
};

struct State {
  Config config;
  std::vector<Record> records;
  std::vector<Posted> posted;
  std::unordered_set<Object*> live;
  std::array<uint32_t, size_t(Creation::attribute) + 1> attempts{};
  uint64_t next_id = 1;
  Counts counts;
};

State& state() {
  static State s;
  return s;
}

bool recording() { return state().config.recording; }

void record(std::string op, std::vector<std::pair<std::string, Value>> args) {
  state().records.push_back(Record{std::move(op), std::move(args)});
}

// Builds the record's arguments only when recording, so the benchmark pays nothing for them.
#define RECORD(...)                                  \
  do {                                               \
    if (::input_control::standin::recording()) {     \
      ::input_control::standin::record(__VA_ARGS__); \
    }                                                \
  } while (0)

int64_t id_of(const void* object) {
  return object == nullptr ? 0 : int64_t(static_cast<const Object*>(object)->id);
}

Value result_of(const void* object) { return object == nullptr ? Value(Null{}) : Value(id_of(object)); }

// Counts the attempt and answers whether the configuration fails it.
bool should_fail(Creation what) {
  State& s = state();
  const uint32_t attempt = ++s.attempts[size_t(what)];
  for (const Failure& f : s.config.failures) {
    if (f.what == what && (f.nth == 0 || f.nth == attempt)) return true;
  }
  return false;
}

// While not recording nothing is kept: each creation hands out the one shared placeholder of its kind,
// and a text keeps its units in that placeholder's reused buffer (the addon never holds two texts).
// This keeps the stand-in's own cost out of the benchmark, which runs with recording off.
Object* placeholder(ObjectKind kind) {
  static Object objects[] = {{ObjectKind::source, true},
                             {ObjectKind::event, true},
                             {ObjectKind::text, true},
                             {ObjectKind::apple_event, true},
                             {ObjectKind::descriptor, true}};
  return &objects[size_t(kind)];
}

Object* make(ObjectKind kind) {
  State& s = state();
  ++s.counts.created;
  if (!recording()) return placeholder(kind);
  auto* object = new Object{kind};
  object->id = s.next_id++;
  s.live.insert(object);
  return object;
}

template <class T>
Object* object_of(T* handle) {
  return reinterpret_cast<Object*>(handle);
}

template <class T>
T* handle_of(Object* object) {
  return reinterpret_cast<T*>(object);
}

Object* make_event(platform::EventSource* source, EventKind kind) {
  Object* event = make(ObjectKind::event);
  event->event.kind = kind;
  if (source != nullptr) event->event.source_user_data = object_of(source)->user_data;
  return event;
}

}  // namespace

void reset(const Config& config) {
  State& s = state();
  for (Object* object : s.live) delete object;
  s.live.clear();
  s.records.clear();
  s.posted.clear();
  s.attempts.fill(0);
  s.next_id = 1;
  s.counts = Counts{};
  s.config = config;
}

const std::vector<Record>& records() { return state().records; }
const std::vector<Posted>& posted() { return state().posted; }

Counts counts() {
  Counts c = state().counts;
  c.live = state().live.size();
  return c;
}

bool utf8_to_utf16(const uint8_t* bytes, size_t size, std::vector<uint16_t>* units) {
  units->clear();
  units->reserve(size);
  size_t i = 0;
  while (i < size) {
    const uint8_t lead = bytes[i];
    uint32_t cp;
    size_t extra;
    // Second-byte bounds exclude overlong forms, UTF-16 surrogates and values past U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1F;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0F;
      extra = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07;
      extra = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (size - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t b = bytes[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units->push_back(uint16_t(0xD800 | cp >> 10));
      units->push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
    } else {
      units->push_back(uint16_t(cp));
    }
  }
  return true;
}

}  // namespace input_control::standin

namespace input_control::platform {

using standin::Creation;
using standin::EventKind;
using standin::handle_of;
using standin::id_of;
using standin::Int64;
using standin::Null;
using standin::Object;
using standin::object_of;
using standin::ObjectKind;
using standin::record;
using standin::result_of;
using standin::should_fail;
using standin::Value;

EventSource* event_source_create(int32_t state_id) {
  Object* source = should_fail(Creation::source) ? nullptr : standin::make(ObjectKind::source);
  RECORD("eventSourceCreate", {{"stateId", int64_t(state_id)}, {"result", result_of(source)}});
  return handle_of<EventSource>(source);
}

void event_source_set_user_data(EventSource* source, int64_t value) {
  RECORD("eventSourceSetUserData", {{"source", id_of(source)}, {"value", Int64{value}}});
  object_of(source)->user_data = value;
}

Event* mouse_event_create(EventSource* source, uint32_t type, Point position, uint32_t button) {
  Object* event = nullptr;
  if (!should_fail(Creation::mouse)) {
    event = standin::make_event(source, EventKind::mouse);
    event->event.type = type;
    event->event.position = position;
    event->event.button = button;
  }
  RECORD("mouseEventCreate", {{"source", id_of(source)},
                              {"type", int64_t(type)},
                              {"x", position.x},
                              {"y", position.y},
                              {"button", int64_t(button)},
                              {"result", result_of(event)}});
  return handle_of<Event>(event);
}

Event* scroll_event_create(EventSource* source, uint32_t units, uint32_t wheel_count, int32_t wheel1,
                           int32_t wheel2) {
  Object* event = nullptr;
  if (!should_fail(Creation::scroll)) {
    event = standin::make_event(source, EventKind::scroll);
    event->event.units = units;
    event->event.wheel_count = wheel_count;
    event->event.wheel1 = wheel1;
    event->event.wheel2 = wheel2;
  }
  RECORD("scrollEventCreate", {{"source", id_of(source)},
                               {"units", int64_t(units)},
                               {"wheelCount", int64_t(wheel_count)},
                               {"wheel1", int64_t(wheel1)},
                               {"wheel2", int64_t(wheel2)},
                               {"result", result_of(event)}});
  return handle_of<Event>(event);
}

Event* keyboard_event_create(EventSource* source, uint16_t key_code, bool key_down) {
  Object* event = nullptr;
  if (!should_fail(Creation::keyboard)) {
    event = standin::make_event(source, EventKind::keyboard);
    event->event.key_code = key_code;
    event->event.key_down = key_down;
  }
  RECORD("keyboardEventCreate", {{"source", id_of(source)},
                                 {"keyCode", int64_t(key_code)},
                                 {"keyDown", key_down},
                                 {"result", result_of(event)}});
  return handle_of<Event>(event);
}

Event* event_create() {
  Object* event = nullptr;
  if (!should_fail(Creation::event)) {
    event = standin::make_event(nullptr, EventKind::plain);
    event->event.position = standin::state().config.pointer;
  }
  RECORD("eventCreate", {{"result", result_of(event)}});
  return handle_of<Event>(event);
}

Point event_location(Event* event) {
  const Object* e = object_of(event);
  const Point p = e->event.location.value_or(e->event.position);
  RECORD("eventLocation", {{"event", id_of(event)}, {"x", p.x}, {"y", p.y}});
  return p;
}

void event_set_unicode_string(Event* event, size_t length, const uint16_t* units) {
  if (!standin::recording()) return;
  std::vector<uint16_t> text(units, units + length);
  RECORD("eventSetUnicodeString", {{"event", id_of(event)}, {"units", text}});
  object_of(event)->event.unicode = std::move(text);
}

void event_set_flags(Event* event, uint64_t flags) {
  RECORD("eventSetFlags", {{"event", id_of(event)}, {"flags", int64_t(flags)}});
  object_of(event)->event.flags = flags;
}

void event_set_location(Event* event, Point position) {
  RECORD("eventSetLocation", {{"event", id_of(event)}, {"x", position.x}, {"y", position.y}});
  object_of(event)->event.location = position;
}

void event_set_integer_field(Event* event, uint32_t field, int64_t value) {
  if (!standin::recording()) return;
  RECORD("eventSetIntegerField",
         {{"event", id_of(event)}, {"field", int64_t(field)}, {"value", Int64{value}}});
  object_of(event)->event.integer_fields[field] = value;
}

void event_post(uint32_t tap, Event* event) {
  RECORD("eventPost", {{"tap", int64_t(tap)}, {"event", id_of(event)}});
  if (standin::recording()) {
    const Object* e = object_of(event);
    standin::state().posted.push_back(standin::Posted{tap, e->id, e->event});
  }
}

Text* text_from_utf8(const char* utf8) {
  Object* text = nullptr;
  if (!should_fail(Creation::text)) {
    thread_local std::vector<uint16_t> units;
    if (standin::utf8_to_utf16(reinterpret_cast<const uint8_t*>(utf8), std::strlen(utf8), &units)) {
      text = standin::make(ObjectKind::text);
      text->units.swap(units);
    }
  }
  RECORD("textFromUtf8", {{"utf8", std::string(utf8)}, {"result", result_of(text)}});
  return handle_of<Text>(text);
}

size_t text_length(Text* text) {
  const size_t n = object_of(text)->units.size();
  RECORD("textLength", {{"text", id_of(text)}, {"result", int64_t(n)}});
  return n;
}

void text_copy_units(Text* text, size_t count, uint16_t* out) {
  RECORD("textCopyUnits", {{"text", id_of(text)}, {"count", int64_t(count)}});
  const std::vector<uint16_t>& units = object_of(text)->units;
  std::copy(units.begin(), units.begin() + std::ptrdiff_t(std::min(count, units.size())), out);
}

bool accessibility_trusted(bool prompt) {
  RECORD("accessibilityTrusted", {{"prompt", prompt}});
  return standin::state().config.accessibility_trusted;
}

bool screen_capture_preflight() {
  RECORD("screenCapturePreflight", {});
  return standin::state().config.screen_capture_preflight;
}

bool screen_capture_request() {
  RECORD("screenCaptureRequest", {});
  return standin::state().config.screen_capture_request;
}

bool application_active() {
  RECORD("applicationActive", {});
  return standin::state().config.application_active;
}

AppleEvent* current_apple_event() {
  const auto& setup = standin::state().config.apple_event;
  Object* event = nullptr;
  if (setup && !should_fail(Creation::apple_event)) {
    event = standin::make(ObjectKind::apple_event);
    event->event_class = setup->event_class;
    event->event_id = setup->event_id;
    event->address = setup->address;
  }
  RECORD("currentAppleEvent", {{"result", result_of(event)}});
  return handle_of<AppleEvent>(event);
}

uint32_t apple_event_class(AppleEvent* event) {
  RECORD("appleEventClass", {{"event", id_of(event)}});
  return object_of(event)->event_class;
}

uint32_t apple_event_id(AppleEvent* event) {
  RECORD("appleEventId", {{"event", id_of(event)}});
  return object_of(event)->event_id;
}

AppleEvent* apple_event_attribute(AppleEvent* event, uint32_t keyword) {
  const Object* e = object_of(event);
  Object* descriptor = nullptr;
  if (keyword == kKeyAddressAttr && e->address && !should_fail(Creation::attribute)) {
    descriptor = standin::make(ObjectKind::descriptor);
    descriptor->descriptor_type = e->address->first;
    descriptor->data = e->address->second;
  }
  RECORD("appleEventAttribute",
         {{"event", id_of(event)}, {"keyword", int64_t(keyword)}, {"result", result_of(descriptor)}});
  return handle_of<AppleEvent>(descriptor);
}

uint32_t descriptor_type(AppleEvent* descriptor) {
  RECORD("descriptorType", {{"descriptor", id_of(descriptor)}});
  return object_of(descriptor)->descriptor_type;
}

std::vector<uint8_t> descriptor_data(AppleEvent* descriptor) {
  RECORD("descriptorData", {{"descriptor", id_of(descriptor)}});
  return object_of(descriptor)->data;
}

std::optional<std::string> descriptor_utf8_text(AppleEvent* descriptor) {
  const std::vector<uint8_t>& data = object_of(descriptor)->data;
  std::vector<uint16_t> units;
  const bool ok = standin::utf8_to_utf16(data.data(), data.size(), &units);
  RECORD("descriptorUtf8Text", {{"descriptor", id_of(descriptor)}, {"ok", ok}});
  if (!ok) return std::nullopt;
  // Handed back as a C string, so the text ends at its first NUL.
  const auto nul = std::find(data.begin(), data.end(), uint8_t(0));
  return std::string(data.begin(), nul);
}

std::optional<std::string> running_application_bundle_id(int32_t pid) {
  RECORD("runningApplicationBundleId", {{"pid", int64_t(pid)}});
  const auto& apps = standin::state().config.running_applications;
  const auto it = apps.find(pid);
  if (it == apps.end()) return std::nullopt;
  return it->second;
}

void release(const void* object) {
  standin::State& s = standin::state();
  auto* o = const_cast<Object*>(static_cast<const Object*>(object));
  if (o != nullptr && o->placeholder) {
    ++s.counts.released;
    return;
  }
  if (standin::recording()) {
    // Only tracked objects are freed: a second release of one is counted, never freed twice.
    const bool live = o != nullptr && s.live.erase(o) == 1;
    standin::record("release", {{"object", live ? Value(int64_t(o->id)) : Value(Null{})}});
    if (!live) {
      ++s.counts.bad_releases;
      return;
    }
  } else if (o == nullptr) {
    ++s.counts.bad_releases;
    return;
  }
  ++s.counts.released;
  delete o;
}

}  // namespace input_control::platform
