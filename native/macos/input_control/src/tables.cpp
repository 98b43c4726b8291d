#include "tables.h"

#include <cmath>

namespace input_control {

namespace {

struct NamedKey {
  std::string_view name;
  uint16_t code;
};

// Virtual key codes name physical positions on the US layout, hence the scattered numbers.
constexpr std::array<uint16_t, 26> kLetterCodes{
    0,   // A
    11,  // B
    8,   // C
    2,   // D
    14,  // E
    3,   // F
    5,   // G
    4,   // H
    34,  // I
    38,  // J
    40,  // K
    37,  // L
    46,  // M
    45,  // N
    31,  // O
    35,  // P
    12,  // Q
    15,  // R
    1,   // S
    17,  // T
    32,  // U
    9,   // V
    13,  // W
    7,   // X
    16,  // Y
    6,   // Z
};

constexpr std::array<uint16_t, 10> kDigitCodes{29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

constexpr NamedKey kNamedKeys[] = {
    {"Return", 36},     {"Enter", 36},       {"Tab", 48},        {"Space", 49},     {"Backspace", 51},
    {"Delete", 51},     {"Escape", 53},      {"Meta", 55},       {"Command", 55},   {"cmd", 55},
    {"Shift", 56},      {"Alt", 58},         {"Option", 58},     {"Control", 59},   {"F5", 96},
    {"F6", 97},         {"F7", 98},          {"F3", 99},         {"F8", 100},       {"F9", 101},
    {"F11", 103},       {"F10", 109},        {"F12", 111},       {"Home", 115},     {"PageUp", 116},
    {"F4", 118},        {"End", 119},        {"F2", 120},        {"PageDown", 121}, {"F1", 122},
    {"ArrowLeft", 123}, {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},
};

struct NamedFlag {
  std::string_view name;
  uint64_t mask;
};

constexpr NamedFlag kModifiers[] = {
    {"Meta", kFlagMaskCommand},    {"Command", kFlagMaskCommand}, {"cmd", kFlagMaskCommand},
    {"Shift", kFlagMaskShift},     {"Alt", kFlagMaskAlternate},   {"Option", kFlagMaskAlternate},
    {"Control", kFlagMaskControl},
};

}  // namespace

Button button_from_name(std::string_view name) {
  if (name == "right") return {kMouseButtonRight, kEventRightMouseDown, kEventRightMouseUp};
  if (name == "middle") return {kMouseButtonCenter, kEventOtherMouseDown, kEventOtherMouseUp};
  return {kMouseButtonLeft, kEventLeftMouseDown, kEventLeftMouseUp};
}

std::optional<uint32_t> mouse_event_type(std::string_view type, const Button& button) {
  if (type == "down") return button.press_type;
  if (type == "up") return button.release_type;
  if (type == "move") return kEventMouseMoved;
  return std::nullopt;
}

std::optional<uint16_t> key_code_from_name(std::string_view name) {
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') return kLetterCodes[size_t(c - 'a')];
    if (c >= 'A' && c <= 'Z') return kLetterCodes[size_t(c - 'A')];
    if (c >= '0' && c <= '9') return kDigitCodes[size_t(c - '0')];
    if (c == ' ') return 49;
    return std::nullopt;
  }
  for (const NamedKey& k : kNamedKeys) {
    if (k.name == name) return k.code;
  }
  return std::nullopt;
}

std::optional<uint64_t> modifier_flag_from_name(std::string_view name) {
  for (const NamedFlag& m : kModifiers) {
    if (m.name == name) return m.mask;
  }
  return std::nullopt;
}

int32_t wheel_value(double delta) { return int32_t(std::lround(-delta)); }

}  // namespace input_control
