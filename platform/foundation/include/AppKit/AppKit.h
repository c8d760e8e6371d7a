#pragma once

#include <Foundation/NSObject.h>

// Readies the application environment for a module loaded into a non-Cocoa host; answers YES.
FOUNDATION_EXPORT BOOL NSApplicationLoad();

class FOUNDATION_EXPORT NSApplication : public NSObject {
 public:
  // The one application object of the process; not owned by the caller.
  static NSApplication* sharedApplication();

 protected:
  NSApplication();
  ~NSApplication() override;
};
