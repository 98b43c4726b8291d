// The seam between the portable core and the system: exactly the operations notify_access relies
// on, in plain C++. platform_macos.mm implements them on Foundation and User Notifications;
// platform_standin.cpp implements them everywhere else, with a recorder that tests drive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace notify_access::platform {

// Only whether the main bundle has an identifier matters; an unbundled process never reaches the
// notification centre.
bool main_bundle_has_identifier();

// Whether the main bundle is an application's. The centre serves applications only: asked from any
// other bundled process (a tool with an embedded Info.plist, say) it ends the process where no
// handler of ours can catch it, so such a process is answered as an unbundled one.
bool main_bundle_is_application();

// The path of the loaded image that holds `address`, when the loader can tell.
std::optional<std::string> image_path_of(const void* address);

// Keeps the image at `path` mapped for the rest of the process. The handle is not needed.
void keep_image_loaded(const std::string& path);

// An error the centre hands to the authorization handler. `domain` is null when the error has no
// domain (or it has no UTF-8 form); it is valid only during the handler.
struct Error {
  const char* domain;
  std::int64_t code;
};

// Called once, later, on a thread of the platform's choosing. The status is missing when the
// centre handed over no settings at all.
using SettingsHandler = std::function<void(std::optional<std::int64_t> authorization_status)>;
using AuthorizationHandler = std::function<void(bool granted, const Error* error)>;

// How issuing a query went. When the centre raised, the handler may or may not have been accepted;
// the core copes with both.
struct Issued {
  bool raised = false;
  std::optional<std::string> exception_name;  // missing when the exception had no name
};

Issued query_notification_settings(SettingsHandler handler);
Issued request_notification_authorization(std::uint64_t options, AuthorizationHandler handler);

// Record keeping for the stand-in's recorder: tests read how many call records and messages are
// alive and how many surplus completions were dropped. On macOS there is no recorder.
enum class Tally { record_made, record_freed, message_made, message_freed, completion_dropped };
#if defined(__APPLE__)
inline void tally(Tally) {}
#else
void tally(Tally what);
#endif

}  // namespace notify_access::platform
