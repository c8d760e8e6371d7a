// The module's one door to its platform: Foundation (whose objc_msgSend is the nil-safe
// message send), Core Foundation, AppKit and Carbon. Cocoa exceptions are C++ throws of
// NSException pointers here; the exception guard (bridge/ExceptionBridge.h) catches them.
#pragma once

#include <AppKit/AppKit.h>
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
