#pragma once
// Our declarations of the accessibility trust check that platform_macos.mm uses.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#ifdef __cplusplus
extern "C" {
#endif
extern CFStringRef kAXTrustedCheckOptionPrompt;  // not const: declared so by the framework
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);
#ifdef __cplusplus
}
#endif
