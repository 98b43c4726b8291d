#pragma once
// Our declarations of the Core Foundation names that platform_macos.mm uses.
#include <stdbool.h>
#include <stdint.h>

typedef const void* CFTypeRef;
typedef unsigned char Boolean;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFDictionary* CFDictionaryRef;

#ifdef __cplusplus
extern "C" {
#endif
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
void CFRelease(CFTypeRef cf);
#ifdef __cplusplus
}
#endif
