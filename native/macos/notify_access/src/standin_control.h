// Control of the stand-in platform, for the test-only module. The state lives in the stand-in's
// shared library, so the addon and the testing module see the same platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace notify_access::standin {

// Where the centre raises an exception: while it is obtained, while the query is issued, or after
// it has accepted the handler (which then still runs).
enum class Raise { none, centre, query, after_accept };

// When and where a handler runs: on a platform thread after a delay, synchronously inside the
// query, when a test releases it, or never.
enum class Delivery { thread, sync, held, never };

struct Config {
  std::optional<std::string> bundle_identifier;  // missing: an unbundled process
  // With an identifier, whether the bundle is an application's (false: a tool with an Info.plist).
  bool application_bundle = true;
  std::optional<std::int64_t> authorization_status = 0;  // missing: the centre hands over no settings
  bool granted = true;
  bool error = false;
  std::optional<std::string> error_domain;
  std::int64_t error_code = 0;
  Raise raise = Raise::none;
  std::optional<std::string> exception_name;
  Delivery delivery = Delivery::thread;
  int delay_ms = 0;
  int repeat = 1;   // how often the platform runs each handler
  int threads = 4;  // platform threads available for deliveries
  bool fail_image_lookup = false;
};

struct Counters {
  // Since the last reset.
  std::int64_t bundle_checks = 0;
  std::int64_t application_checks = 0;
  std::int64_t centre_obtained = 0;
  std::int64_t settings_queries = 0;
  std::int64_t authorization_requests = 0;
  std::uint64_t last_options = 0;
  std::int64_t handler_runs = 0;
  std::int64_t delivery_threads = 0;  // distinct platform threads that ran a handler
  // For the life of the process.
  std::int64_t image_lookups = 0;
  std::int64_t images_pinned = 0;
  std::string pinned_path;
  std::int64_t records_made = 0;
  std::int64_t records_live = 0;
  std::int64_t messages_live = 0;
  std::int64_t completions_dropped = 0;
};

// Replaces the configuration and clears the per-reset counters.
void reset(const Config& config);
Counters counters();

std::size_t held_count();
// Runs up to `count` held handlers, on platform threads or right here on the caller's thread.
std::size_t release_held(bool on_platform_thread, std::size_t count);

// Waits until no delivery is queued or running; false on timeout.
bool wait_idle(int timeout_ms);

}  // namespace notify_access::standin
