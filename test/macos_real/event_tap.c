// Test helper: watches the session's input through a listen-only event tap and prints, one line
// each, the type and the source user data (field 42) of every event that carries a non-zero value:
//
//   event_tap mouse|keyboard SECONDS
//                          prints "ready" once watching, or "no-tap" when the system refuses a tap
//                          (no permission to listen), then "<type> <user data>" lines; it ends when
//                          its standard input closes or after SECONDS.
//
// "mouse" watches button, move and scroll events, which a listen-only tap may see without Input
// Monitoring; "keyboard" watches key and modifier events, which it may see only with it. A
// listen-only tap changes nothing that passes through it.
#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static CFMachPortRef tap;

static CGEventRef watch(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* context) {
  (void)proxy;
  (void)context;
  if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    CGEventTapEnable(tap, true);
    return event;
  }
  const int64_t tag = CGEventGetIntegerValueField(event, kCGEventSourceUserData);
  if (tag != 0) {
    printf("%u %lld\n", (unsigned)type, (long long)tag);
    fflush(stdout);
  }
  return event;
}

// The parent closing our input, or going away, ends the watch.
static void* until_input_closes(void* unused) {
  (void)unused;
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  exit(0);
}

int main(int argc, char** argv) {
  const int keyboard = argc > 1 && strcmp(argv[1], "keyboard") == 0;
  if (argc < 2 || (!keyboard && strcmp(argv[1], "mouse") != 0)) {
    fputs("usage: event_tap mouse|keyboard [SECONDS]\n", stderr);
    return 2;
  }
  const double seconds = argc > 2 ? atof(argv[2]) : 30;
  const CGEventMask mask =
      keyboard ? CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) |
                     CGEventMaskBit(kCGEventFlagsChanged)
               : CGEventMaskBit(kCGEventMouseMoved) | CGEventMaskBit(kCGEventLeftMouseDown) |
                     CGEventMaskBit(kCGEventLeftMouseUp) | CGEventMaskBit(kCGEventRightMouseDown) |
                     CGEventMaskBit(kCGEventRightMouseUp) | CGEventMaskBit(kCGEventOtherMouseDown) |
                     CGEventMaskBit(kCGEventOtherMouseUp) | CGEventMaskBit(kCGEventScrollWheel);
  tap = CGEventTapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, mask, watch,
                         NULL);
  if (tap == NULL) {
    puts("no-tap");
    return 0;
  }
  CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  if (source == NULL) {
    puts("no-tap");
    return 0;
  }
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CGEventTapEnable(tap, true);

  pthread_t reader;
  if (pthread_create(&reader, NULL, until_input_closes, NULL) != 0) return 1;
  puts("ready");
  fflush(stdout);
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false);
  return 0;
}
