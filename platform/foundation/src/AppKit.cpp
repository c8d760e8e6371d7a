/*
 * The application object is created on the first request and shared by all later ones.
 */
#include <AppKit/AppKit.h>

BOOL NSApplicationLoad() { return YES; }

NSApplication::NSApplication() = default;
NSApplication::~NSApplication() = default;

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* const application = immortal(new NSApplication());
  return application;
}
