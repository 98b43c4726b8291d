#pragma once
// The stand-in platform's controls, for tests only. The stand-in lives in its own shared library so
// that the addon and the test-only module see one and the same state.
//
// Out of the box it behaves like an unprivileged process with no display: no permission is granted,
// no application is active, no Apple event is being handled, posted events go nowhere and the pointer
// sits at (0, 0). After reset() with recording on it also logs every operation in order, keeps a
// snapshot of every posted event, counts creations and releases, and can be made to fail chosen
// creations. It is driven from one JavaScript thread and takes no locks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform.h"

namespace input_control::standin {

enum class Creation { source, mouse, scroll, keyboard, event, text, apple_event, attribute };

// Fails the nth creation of that kind counted from reset (1 is the first), or every one when nth is 0.
struct Failure {
  Creation what;
  uint32_t nth = 0;
};

struct AppleEventSetup {
  uint32_t event_class = 0;
  uint32_t event_id = 0;
  // The `addr` attribute: descriptor type and bytes.
  std::optional<std::pair<uint32_t, std::vector<uint8_t>>> address;
};

struct Config {
  bool recording = false;
  bool accessibility_trusted = false;
  bool screen_capture_preflight = false;
  bool screen_capture_request = false;
  bool application_active = false;
  platform::Point pointer;
  std::optional<AppleEventSetup> apple_event;
  // Running applications by process identifier, with their bundle identifiers if they have one.
  std::map<int32_t, std::optional<std::string>> running_applications;
  std::vector<Failure> failures;
};

struct Null {};
struct Int64 {  // a 64-bit value that must not lose precision on its way to JavaScript
  int64_t value;
};
using Value = std::variant<Null, bool, int64_t, double, Int64, std::string, std::vector<uint16_t>>;

struct Record {
  std::string op;
  std::vector<std::pair<std::string, Value>> args;
};

enum class EventKind { plain, mouse, scroll, keyboard };

struct EventState {
  EventKind kind = EventKind::plain;
  uint32_t type = 0;
  platform::Point position;
  uint32_t button = 0;
  uint32_t units = 0;
  uint32_t wheel_count = 0;
  int32_t wheel1 = 0;
  int32_t wheel2 = 0;
  uint16_t key_code = 0;
  bool key_down = false;
  std::optional<uint64_t> flags;                 // set explicitly
  std::optional<platform::Point> location;       // set explicitly
  std::optional<std::vector<uint16_t>> unicode;  // text set explicitly
  std::optional<int64_t> source_user_data;       // inherited from the source at creation
  std::map<uint32_t, int64_t> integer_fields;    // written explicitly
};

struct Posted {
  uint32_t tap;
  uint64_t id;
  EventState event;
};

struct Counts {
  uint64_t created = 0;
  uint64_t released = 0;
  uint64_t live = 0;          // tracked objects not yet released
  uint64_t bad_releases = 0;  // releases of null, unknown or already released objects
};

// Frees what is still live, clears the log and applies the configuration.
void reset(const Config& config);
const std::vector<Record>& records();
const std::vector<Posted>& posted();
Counts counts();

// The platform string conversion: well-formed UTF-8 to UTF-16 units; false on ill-formed input.
bool utf8_to_utf16(const uint8_t* bytes, size_t size, std::vector<uint16_t>* units);

}  // namespace input_control::standin
