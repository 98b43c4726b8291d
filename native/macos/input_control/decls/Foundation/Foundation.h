/*
 * Declares the Foundation classes through which text, raw bytes and Apple events are read. An
 * event is reached from the shared manager, its attributes come back as further descriptors, and a
 * descriptor's data can be decoded into a string. The inline bridge at the end moves an object
 * from ARC to manual release.
 */
#pragma once
// Our declarations of the Foundation classes and methods that platform_macos.mm uses.
#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

#ifndef nil
#define nil nullptr
#endif

typedef signed char BOOL;
typedef unsigned long NSUInteger;
typedef unsigned short unichar;
typedef NSUInteger NSStringEncoding;
enum { NSUTF8StringEncoding = 4 };
// Four one-byte characters packed into 32 bits, the first in the highest byte: 'abcd' is
// 0x61626364.
typedef uint32_t FourCharCode;
typedef FourCharCode AEEventClass;
typedef FourCharCode AEEventID;
typedef FourCharCode AEKeyword;
typedef FourCharCode DescType;

// The second field is a length, not an end index: location 2 with length 3 covers indexes 2, 3 and
// 4.
typedef struct _NSRange {
  NSUInteger location;
  NSUInteger length;
} NSRange;

static inline NSRange NSMakeRange(NSUInteger location, NSUInteger length) {
  NSRange r;
  r.location = location;
  r.length = length;
  return r;
}

@protocol NSCopying
@end

__attribute__((objc_root_class))
@interface NSObject {
  Class isa;
}
+ (instancetype)alloc;
- (instancetype)init;
@end

@interface NSException : NSObject
@end

@interface NSData : NSObject
@property(readonly) NSUInteger length;
- (void)getBytes:(void*)buffer length:(NSUInteger)length;
@end

@interface NSString : NSObject
- (instancetype)initWithUTF8String:(const char*)nullTerminatedCString;
- (instancetype)initWithData:(NSData*)data encoding:(NSStringEncoding)encoding;
// Counts UTF-16 units, the same unit that getCharacters copies, so it bounds the range passed
// there.
@property(readonly) NSUInteger length;
- (void)getCharacters:(unichar*)buffer range:(NSRange)range;
// The pointer refers to memory tied to the string; the attribute makes ARC keep the string alive
// while the pointer is in use. Copy the bytes to hold them longer.
@property(readonly) const char* UTF8String __attribute__((objc_returns_inner_pointer));
@end

@interface NSDictionary : NSObject
+ (instancetype)dictionaryWithObjects:(const id[])objects forKeys:(const id<NSCopying>[])keys count:(NSUInteger)count;
@end

@interface NSAppleEventDescriptor : NSObject
@property(readonly) AEEventClass eventClass;
@property(readonly) AEEventID eventID;
@property(readonly) DescType descriptorType;
@property(readonly, copy) NSData* data;
- (NSAppleEventDescriptor*)attributeDescriptorForKeyword:(AEKeyword)keyword;
@end

@interface NSAppleEventManager : NSObject
+ (NSAppleEventManager*)sharedAppleEventManager;
@property(readonly) NSAppleEventDescriptor* currentAppleEvent;
@end

// Hands an object out of ARC with one reference that CFRelease gives back.
static inline CFTypeRef CFBridgingRetain(id object) { return (__bridge_retained CFTypeRef)object; }
