// The platform operations of input_control on macOS: one short function per operation. Core Graphics
// objects pass through the seam as they are; Objective-C objects leave it retained (bridged out of ARC)
// so that the core owns them like any other object and frees them with release(). Objective-C
// exceptions stop here and become the operation's "nothing" answer.
//
// Every operation that messages an Objective-C object runs in its own autorelease pool: in plain
// Node.js, or on a worker thread, no run loop drains one, and nothing may outlive the call.

#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <CoreFoundation/CoreFoundation.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#include <type_traits>

#include "platform.h"
#include "tables.h"

// The core's modifier masks are the documented numbers, combined into a plain 64-bit mask; hold the
// SDK to them.
static_assert(std::is_same_v<CGEventFlags, uint64_t>);
static_assert(kCGEventFlagMaskShift == input_control::kFlagMaskShift &&
              kCGEventFlagMaskControl == input_control::kFlagMaskControl &&
              kCGEventFlagMaskAlternate == input_control::kFlagMaskAlternate &&
              kCGEventFlagMaskCommand == input_control::kFlagMaskCommand);

namespace input_control::platform {

namespace {

CGEventSourceRef cg(EventSource* source) { return reinterpret_cast<CGEventSourceRef>(source); }
CGEventRef cg(Event* event) { return reinterpret_cast<CGEventRef>(event); }
Event* wrap(CGEventRef event) { return reinterpret_cast<Event*>(event); }

NSAppleEventDescriptor* ns(AppleEvent* event) { return (__bridge NSAppleEventDescriptor*)event; }
AppleEvent* retained(NSAppleEventDescriptor* event) {
  return event == nil ? nullptr : static_cast<AppleEvent*>(const_cast<void*>(CFBridgingRetain(event)));
}

}  // namespace

EventSource* event_source_create(int32_t state_id) {
  return reinterpret_cast<EventSource*>(CGEventSourceCreate(CGEventSourceStateID(state_id)));
}

void event_source_set_user_data(EventSource* source, int64_t value) {
  CGEventSourceSetUserData(cg(source), value);
}

Event* mouse_event_create(EventSource* source, uint32_t type, Point position, uint32_t button) {
  return wrap(CGEventCreateMouseEvent(cg(source), CGEventType(type), CGPointMake(position.x, position.y),
                                      CGMouseButton(button)));
}

Event* scroll_event_create(EventSource* source, uint32_t units, uint32_t wheel_count, int32_t wheel1,
                           int32_t wheel2) {
  return wrap(
      CGEventCreateScrollWheelEvent(cg(source), CGScrollEventUnit(units), wheel_count, wheel1, wheel2));
}

Event* keyboard_event_create(EventSource* source, uint16_t key_code, bool key_down) {
  return wrap(CGEventCreateKeyboardEvent(cg(source), CGKeyCode(key_code), key_down));
}

Event* event_create() { return wrap(CGEventCreate(nullptr)); }

Point event_location(Event* event) {
  const CGPoint p = CGEventGetLocation(cg(event));
  return Point{p.x, p.y};
}

void event_set_unicode_string(Event* event, size_t length, const uint16_t* units) {
  CGEventKeyboardSetUnicodeString(cg(event), UniCharCount(length), reinterpret_cast<const UniChar*>(units));
}

void event_set_flags(Event* event, uint64_t flags) { CGEventSetFlags(cg(event), CGEventFlags(flags)); }

void event_set_location(Event* event, Point position) {
  CGEventSetLocation(cg(event), CGPointMake(position.x, position.y));
}

void event_set_integer_field(Event* event, uint32_t field, int64_t value) {
  CGEventSetIntegerValueField(cg(event), CGEventField(field), value);
}

void event_post(uint32_t tap, Event* event) { CGEventPost(CGEventTapLocation(tap), cg(event)); }

Text* text_from_utf8(const char* utf8) {
  @autoreleasepool {
    @try {
      NSString* text = [[NSString alloc] initWithUTF8String:utf8];
      return text == nil ? nullptr : static_cast<Text*>(const_cast<void*>(CFBridgingRetain(text)));
    } @catch (id) {
      return nullptr;
    }
  }
}

size_t text_length(Text* text) {
  @autoreleasepool {
    return [(__bridge NSString*)text length];
  }
}

void text_copy_units(Text* text, size_t count, uint16_t* out) {
  @autoreleasepool {
    [(__bridge NSString*)text getCharacters:reinterpret_cast<unichar*>(out) range:NSMakeRange(0, count)];
  }
}

bool accessibility_trusted(bool prompt) {
  @autoreleasepool {
    @try {
      // The prompt entry is always present, false when no prompt is wanted.
      id<NSCopying> keys[] = {(__bridge id<NSCopying>)kAXTrustedCheckOptionPrompt};
      id values[] = {(__bridge id)(prompt ? kCFBooleanTrue : kCFBooleanFalse)};
      NSDictionary* options = [NSDictionary dictionaryWithObjects:values forKeys:keys count:1];
      return AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options);
    } @catch (id) {
      return false;
    }
  }
}

bool screen_capture_preflight() { return CGPreflightScreenCaptureAccess(); }

bool screen_capture_request() { return CGRequestScreenCaptureAccess(); }

bool application_active() {
  @autoreleasepool {
    @try {
      return NSApp != nil && [NSApp isActive];
    } @catch (id) {
      return false;
    }
  }
}

AppleEvent* current_apple_event() {
  @autoreleasepool {
    @try {
      return retained([[NSAppleEventManager sharedAppleEventManager] currentAppleEvent]);
    } @catch (id) {
      return nullptr;
    }
  }
}

uint32_t apple_event_class(AppleEvent* event) {
  @autoreleasepool {
    return [ns(event) eventClass];
  }
}

uint32_t apple_event_id(AppleEvent* event) {
  @autoreleasepool {
    return [ns(event) eventID];
  }
}

AppleEvent* apple_event_attribute(AppleEvent* event, uint32_t keyword) {
  @autoreleasepool {
    @try {
      return retained([ns(event) attributeDescriptorForKeyword:keyword]);
    } @catch (id) {
      return nullptr;
    }
  }
}

uint32_t descriptor_type(AppleEvent* descriptor) {
  @autoreleasepool {
    return [ns(descriptor) descriptorType];
  }
}

std::vector<uint8_t> descriptor_data(AppleEvent* descriptor) {
  @autoreleasepool {
    @try {
      NSData* data = [ns(descriptor) data];
      std::vector<uint8_t> bytes(data == nil ? 0 : [data length]);
      if (!bytes.empty()) [data getBytes:bytes.data() length:bytes.size()];
      return bytes;
    } @catch (id) {
      return {};
    }
  }
}

// The UTF-8 text is copied out before the pool that holds it is drained.
std::optional<std::string> descriptor_utf8_text(AppleEvent* descriptor) {
  @autoreleasepool {
    @try {
      NSString* text = [[NSString alloc] initWithData:[ns(descriptor) data] encoding:NSUTF8StringEncoding];
      const char* utf8 = text == nil ? nullptr : [text UTF8String];
      if (utf8 == nullptr) return std::nullopt;
      return std::string(utf8);
    } @catch (id) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> running_application_bundle_id(int32_t pid) {
  @autoreleasepool {
    @try {
      NSString* bundle =
          [[NSRunningApplication runningApplicationWithProcessIdentifier:pid] bundleIdentifier];
      const char* utf8 = bundle == nil ? nullptr : [bundle UTF8String];
      if (utf8 == nullptr) return std::nullopt;
      return std::string(utf8);
    } @catch (id) {
      return std::nullopt;
    }
  }
}

void release(const void* object) {
  if (object != nullptr) CFRelease(object);
}

}  // namespace input_control::platform
