/*
 * Declares the little of AppKit needed to ask whether the application is active and to find a
 * running application's bundle identifier from its process identifier.
 */
#pragma once
// Our declarations of the AppKit names that platform_macos.mm uses.
#import <Foundation/Foundation.h>

@interface NSResponder : NSObject
@end

@interface NSApplication : NSResponder
@property(readonly, getter=isActive) BOOL active;
@end

@interface NSRunningApplication : NSObject
+ (instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@property(readonly, copy) NSString* bundleIdentifier;
@end

#ifdef __cplusplus
extern "C" {
#endif
extern __kindof NSApplication* NSApp;
#ifdef __cplusplus
}
#endif
