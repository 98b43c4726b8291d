// The platform on macOS: Foundation for the main bundle, User Notifications for the centre, the
// dynamic loader for pinning. One short function per operation. Objective-C exceptions stop here
// and reach the core as a name that may be missing.

#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include <dlfcn.h>

#include "platform.h"

// The core speaks in the documented numbers; hold the SDK to them.
static_assert(UNAuthorizationStatusNotDetermined == 0 && UNAuthorizationStatusDenied == 1 &&
              UNAuthorizationStatusAuthorized == 2 && UNAuthorizationStatusProvisional == 3);
static_assert((UNAuthorizationOptionBadge | UNAuthorizationOptionSound | UNAuthorizationOptionAlert) == 7);

namespace notify_access::platform {
namespace {

Issued raised_by(NSException* exception) {
  const char* name = exception.name.UTF8String;
  return Issued{true, name != nullptr ? std::optional<std::string>(name) : std::nullopt};
}

}  // namespace

bool main_bundle_has_identifier() {
  @autoreleasepool {
    return NSBundle.mainBundle.bundleIdentifier != nil;
  }
}

// The centre asks Launch Services for this process's application, and Launch Services knows a process
// as one only when its main bundle is an ".app" wrapper whose executable sits in Contents/MacOS. A
// tool that embeds an Info.plist (a __TEXT,__info_plist section) has an identifier, but its main
// bundle is merely the folder it sits in; a helper outside Contents/MacOS gets the folder it sits in
// too. For those the centre raises inside a dispatch_once block, and libdispatch ends the process
// there, before the @try around the query could see it. The package type is not used: an
// application's Info.plist may leave it out, and a tool's embedded one may claim APPL all the same.
bool main_bundle_is_application() {
  @autoreleasepool {
    NSBundle* bundle = NSBundle.mainBundle;
    NSString* wrapper = bundle.bundlePath;
    NSString* executable = bundle.executablePath;
    if (wrapper == nil || executable == nil ||
        [wrapper.pathExtension caseInsensitiveCompare:@"app"] != NSOrderedSame) {
      return false;
    }
    // Resolved on both sides, so that a link on the way (/var and /private/var) cannot tell them apart.
    NSString* macos =
        [wrapper stringByAppendingPathComponent:@"Contents/MacOS"].stringByResolvingSymlinksInPath;
    return
        [executable.stringByDeletingLastPathComponent.stringByResolvingSymlinksInPath isEqualToString:macos];
  }
}

std::optional<std::string> image_path_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  return std::string(info.dli_fname);
}

void keep_image_loaded(const std::string& path) { dlopen(path.c_str(), RTLD_LAZY | RTLD_NODELETE); }

// ARC releases the centre on both paths (Objective-C++ unwinds ARC objects on exceptions). Any
// thrown object is caught; only an NSException has a name to report.
//
// The completion handlers run on a dispatch thread, where an escaping C++ exception would end the
// process. The core answers its own allocation failures; anything else is caught and dropped, which
// leaves that one call unanswered.
Issued query_notification_settings(SettingsHandler handler) {
  @autoreleasepool {
    @try {
      UNUserNotificationCenter* centre = [UNUserNotificationCenter currentNotificationCenter];
      [centre getNotificationSettingsWithCompletionHandler:^(UNNotificationSettings* settings) {
        try {
          // Messaging nil would read 0, "not determined": no settings is no answer.
          handler(settings == nil ? std::nullopt : std::optional<std::int64_t>(settings.authorizationStatus));
        } catch (...) {
          // Dropped (see above): the call stays unanswered.
        }
      }];
      return {};
    } @catch (NSException* exception) {
      return raised_by(exception);
    } @catch (id) {
      return Issued{true, std::nullopt};
    }
  }
}

Issued request_notification_authorization(std::uint64_t options, AuthorizationHandler handler) {
  @autoreleasepool {
    @try {
      UNUserNotificationCenter* centre = [UNUserNotificationCenter currentNotificationCenter];
      [centre requestAuthorizationWithOptions:static_cast<UNAuthorizationOptions>(options)
                            completionHandler:^(BOOL granted, NSError* error) {
                              try {
                                if (error == nil) {
                                  handler(granted != NO, nullptr);
                                  return;
                                }
                                Error detail{error.domain.UTF8String, static_cast<std::int64_t>(error.code)};
                                handler(granted != NO, &detail);
                              } catch (...) {
                                // Dropped (see above): the call stays unanswered.
                              }
                            }];
      return {};
    } @catch (NSException* exception) {
      return raised_by(exception);
    } @catch (id) {
      return Issued{true, std::nullopt};
    }
  }
}

}  // namespace notify_access::platform
