/*
 * Declares the C types and functions for building input events, posting them and asking about
 * screen capture. A source is created first and given its user data, then events are created from
 * it, adjusted through the setters and posted at a tap. Results of the Create functions belong to
 * the caller, who gives them back with CFRelease.
 */
#pragma once
// Our declarations of the Core Graphics event and screen-capture names that platform_macos.mm uses.
#include <CoreFoundation/CoreFoundation.h>

typedef double CGFloat;
// Passed and returned by value, so the field order and types must match the framework's own
// layout.
struct CGPoint {
  CGFloat x;
  CGFloat y;
};
typedef struct CGPoint CGPoint;

static inline CGPoint CGPointMake(CGFloat x, CGFloat y) {
  CGPoint p;
  p.x = x;
  p.y = y;
  return p;
}

typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventSource* CGEventSourceRef;
// The fixed underlying types set each enum's size for calls and let a value without an enumerator
// here be cast in and passed on unchanged.
typedef enum : int32_t { kCGEventSourceStatePrivate = -1 } CGEventSourceStateID;
typedef enum : uint32_t { kCGEventNull = 0 } CGEventType;
typedef enum : uint32_t { kCGMouseButtonLeft = 0 } CGMouseButton;
typedef enum : uint32_t { kCGScrollEventUnitPixel = 0 } CGScrollEventUnit;
typedef enum : uint32_t { kCGHIDEventTap = 0 } CGEventTapLocation;
typedef enum : uint32_t { kCGEventSourceUserData = 42 } CGEventField;
// A plain 64-bit mask, its bits constants of an unnamed enum: masks combine with | into a
// CGEventFlags without a cast.
typedef uint64_t CGEventFlags;
// Each flag is a separate bit, so shift with command is 0x20000 | 0x100000 = 0x120000.
enum : uint64_t {
  kCGEventFlagMaskShift = 0x20000,
  kCGEventFlagMaskControl = 0x40000,
  kCGEventFlagMaskAlternate = 0x80000,
  kCGEventFlagMaskCommand = 0x100000,
};
typedef uint16_t CGKeyCode;
typedef uint16_t UniChar;
typedef unsigned long UniCharCount;

#ifdef __cplusplus
extern "C" {
#endif
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID);
void CGEventSourceSetUserData(CGEventSourceRef source, int64_t userData);
CGEventRef CGEventCreate(CGEventSourceRef source);
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType, CGPoint mouseCursorPosition,
                                   CGMouseButton mouseButton);
// Wheels after the first travel as variadic arguments, so the compiler can't check them: with a
// wheelCount of 2, exactly one more int32_t must follow wheel1.
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units, uint32_t wheelCount,
                                         int32_t wheel1, ...);
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
// The length counts UTF-16 units, not characters; a surrogate pair counts as 2.
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount stringLength, const UniChar* unicodeString);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
CGPoint CGEventGetLocation(CGEventRef event);
void CGEventSetLocation(CGEventRef event, CGPoint location);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);
bool CGPreflightScreenCaptureAccess(void);
bool CGRequestScreenCaptureAccess(void);
#ifdef __cplusplus
}
#endif
