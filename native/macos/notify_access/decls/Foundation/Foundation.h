// Our own declarations of the Foundation interfaces that platform_macos.mm uses, written from their
// documented signatures, so that the file can be compile-checked without the macOS SDK. Only for
// that check: the real build uses the SDK.
#pragma once

typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#define nil nullptr

typedef long NSInteger;
typedef unsigned long NSUInteger;

__attribute__((objc_root_class))
@interface NSObject
@end

typedef enum NSComparisonResult : NSInteger { NSOrderedAscending = -1L, NSOrderedSame, NSOrderedDescending } NSComparisonResult;

@interface NSString : NSObject
@property(readonly) const char* UTF8String;
@property(readonly, copy) NSString* pathExtension;
@property(readonly, copy) NSString* stringByDeletingLastPathComponent;
@property(readonly, copy) NSString* stringByResolvingSymlinksInPath;
- (NSComparisonResult)caseInsensitiveCompare:(NSString*)string;
- (NSString*)stringByAppendingPathComponent:(NSString*)str;
- (BOOL)isEqualToString:(NSString*)aString;
@end

typedef NSString* NSExceptionName;
typedef NSString* NSErrorDomain;

@interface NSException : NSObject
@property(readonly, copy) NSExceptionName name;
@end

@interface NSError : NSObject
@property(readonly, copy) NSErrorDomain domain;
@property(readonly) NSInteger code;
@end

@interface NSBundle : NSObject
@property(class, readonly, strong) NSBundle* mainBundle;
@property(readonly, copy) NSString* bundleIdentifier;
@property(readonly, copy) NSString* bundlePath;
@property(readonly, copy) NSString* executablePath;
@end
