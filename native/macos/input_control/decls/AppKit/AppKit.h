#pragma once
// Our declarations of the AppKit names that platform_macos.mm uses.
#import <Foundation/Foundation.h>

@interface NSApplication : NSObject
@property(readonly, getter=isActive) BOOL active;
@end

@interface NSRunningApplication : NSObject
+ (instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@property(readonly, copy) NSString* bundleIdentifier;
@end

#ifdef __cplusplus
extern "C" {
#endif
extern NSApplication* NSApp;
#ifdef __cplusplus
}
#endif
