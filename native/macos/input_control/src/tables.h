#pragma once
// Pure lookups behind the injection functions: names to buttons, event types, key codes and modifier
// masks, the scroll rounding and the fixed release plan. No platform and no Node-API in here.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace input_control {

// Event type numbers and constants of the event services that the addon uses.
inline constexpr uint32_t kEventLeftMouseDown = 1;
inline constexpr uint32_t kEventLeftMouseUp = 2;
inline constexpr uint32_t kEventRightMouseDown = 3;
inline constexpr uint32_t kEventRightMouseUp = 4;
inline constexpr uint32_t kEventMouseMoved = 5;
inline constexpr uint32_t kEventOtherMouseDown = 25;
inline constexpr uint32_t kEventOtherMouseUp = 26;
inline constexpr uint32_t kMouseButtonLeft = 0;
inline constexpr uint32_t kMouseButtonRight = 1;
inline constexpr uint32_t kMouseButtonCenter = 2;
inline constexpr int32_t kEventSourceStatePrivate = -1;
inline constexpr uint32_t kEventSourceUserDataField = 42;
inline constexpr uint32_t kHIDEventTap = 0;
inline constexpr uint32_t kScrollUnitPixel = 0;

inline constexpr uint64_t kFlagMaskShift = 0x20000;
inline constexpr uint64_t kFlagMaskControl = 0x40000;
inline constexpr uint64_t kFlagMaskAlternate = 0x80000;
inline constexpr uint64_t kFlagMaskCommand = 0x100000;

inline constexpr uint16_t kKeyCodeShift = 56;
inline constexpr uint16_t kKeyCodeControl = 59;
inline constexpr uint16_t kKeyCodeOption = 58;
inline constexpr uint16_t kKeyCodeCommand = 55;

// A four-character code: the first character in the most significant byte.
constexpr uint32_t four_char_code(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint32_t(uint8_t(c[3]));
}

inline constexpr uint32_t kCoreEventClass = four_char_code("aevt");
inline constexpr uint32_t kAEQuitApplication = four_char_code("quit");
inline constexpr uint32_t kKeyAddressAttr = four_char_code("addr");
inline constexpr uint32_t kTypeApplicationBundleID = four_char_code("bund");
inline constexpr uint32_t kTypeKernelProcessID = four_char_code("kpid");

struct Button {
  uint32_t number;
  uint32_t press_type;
  uint32_t release_type;
};

// "right" and "middle" name those buttons; any other name means the left one.
Button button_from_name(std::string_view name);

// "down", "up" or "move" to the event type for the button; nothing for any other text. A move stays a
// move whatever the button, so a move after a press is never turned into a drag.
std::optional<uint32_t> mouse_event_type(std::string_view type, const Button& button);

std::optional<uint16_t> key_code_from_name(std::string_view name);
std::optional<uint64_t> modifier_flag_from_name(std::string_view name);

// A wheel value for a pixel delta: negated, then rounded to the nearest integer with halves away from
// zero. Callers keep the delta within +-100000, so the result fits.
int32_t wheel_value(double delta);

struct ReleaseRow {
  bool mouse;         // a mouse button-up, else a key-up
  uint32_t type;      // mouse event type
  uint32_t button;    // mouse button number
  uint16_t key_code;  // key code of the key-up
};

// Everything releaseHeldInput lets go of, in posting order: the three buttons, then the left-hand
// modifier keys.
inline constexpr std::array<ReleaseRow, 7> kReleasePlan{{
    {true, kEventLeftMouseUp, kMouseButtonLeft, 0},
    {true, kEventRightMouseUp, kMouseButtonRight, 0},
    {true, kEventOtherMouseUp, kMouseButtonCenter, 0},
    {false, 0, 0, kKeyCodeShift},
    {false, 0, 0, kKeyCodeControl},
    {false, 0, 0, kKeyCodeOption},
    {false, 0, 0, kKeyCodeCommand},
}};

}  // namespace input_control
