#pragma once
// The seam between input_control's logic and the operating system. Everything the addon asks of the
// platform is declared here in plain C++; platform_macos.mm implements it on the system frameworks and
// platform_standin.cpp stands in for it everywhere else.
//
// Every pointer returned by a *_create, *_from_* or current_* operation is a new object owned by the
// caller and freed with release(); a null pointer means the platform made nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace input_control::platform {

struct EventSource;
struct Event;
struct Text;        // a platform string, held as UTF-16 code units
struct AppleEvent;  // an Apple event or one of its attribute descriptors

// Global display coordinates, in points.
struct Point {
  double x = 0;
  double y = 0;
};

// Event sources and events.
EventSource* event_source_create(int32_t state_id);
// Events created later from the source carry the value.
void event_source_set_user_data(EventSource* source, int64_t value);
Event* mouse_event_create(EventSource* source, uint32_t type, Point position, uint32_t button);
Event* scroll_event_create(EventSource* source, uint32_t units, uint32_t wheel_count, int32_t wheel1,
                           int32_t wheel2);
Event* keyboard_event_create(EventSource* source, uint16_t key_code, bool key_down);
// An event with no source: its location is where the pointer is now.
Event* event_create();
Point event_location(Event* event);
void event_set_unicode_string(Event* event, size_t length, const uint16_t* units);
void event_set_flags(Event* event, uint64_t flags);
void event_set_location(Event* event, Point position);
void event_set_integer_field(Event* event, uint32_t field, int64_t value);
// Inserts the event into the input stream at the tap; the caller keeps its reference.
void event_post(uint32_t tap, Event* event);

// A platform string from NUL-terminated UTF-8; null when the bytes are not well-formed UTF-8.
Text* text_from_utf8(const char* utf8);
size_t text_length(Text* text);
// Copies units [0, count) of the text; count must not exceed text_length.
void text_copy_units(Text* text, size_t count, uint16_t* out);

// Permissions. The prompt or request may show system UI; the answers never fail.
bool accessibility_trusted(bool prompt);
bool screen_capture_preflight();
bool screen_capture_request();

// The application and the Apple event it is handling.
bool application_active();
AppleEvent* current_apple_event();
uint32_t apple_event_class(AppleEvent* event);
uint32_t apple_event_id(AppleEvent* event);
AppleEvent* apple_event_attribute(AppleEvent* event, uint32_t keyword);
uint32_t descriptor_type(AppleEvent* descriptor);
std::vector<uint8_t> descriptor_data(AppleEvent* descriptor);
// Decodes the descriptor's bytes as UTF-8 into a platform string and hands that back as UTF-8 text
// ending at its first NUL; nothing when the bytes are not well-formed UTF-8.
std::optional<std::string> descriptor_utf8_text(AppleEvent* descriptor);
// The bundle identifier of the running application with that process identifier, if both exist.
std::optional<std::string> running_application_bundle_id(int32_t pid);

// Releases an object handed out above.
void release(const void* object);

}  // namespace input_control::platform
