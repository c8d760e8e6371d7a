/*
 * Carries a Cocoa exception over to host code as an NSExceptionQVX, or, when that cannot be done,
 * reports it and ends the process. Both paths build their text with Cocoa, convert it to host
 * strings and give those strings back afterwards.
 */
#include "family/ExceptionBridge.h"

#include "family/StringConversion.h"
#include "family/HostEntries.h"

#include <cstdio>
#include <iterator>

namespace {

// Sets the string property `property` of `object` to `text`, unless the text is nil or does
// not convert; answers the host string made, which the caller gives back.
REALstringStruct* SetStringProperty(REALobjectStruct* object, const char* property, NSString* text) {
  REALstringStruct* string = NSStringRB(text);
  if (string != nullptr) {
    DARESetPropValue(object, property, string);
  }
  return string;
}

}  // namespace

// Without a host exception object there is nothing to raise, so the handler below takes over; it
// ends in ExitToShell, and the property code is not reached with null.
void RaiseRBException(NSException* exception) {
  REALobjectStruct* hostException = REALnewInstance("NSExceptionQVX");
  if (hostException == nullptr) {
    MyNSUncaughtExceptionHandler(exception);
  }
  NSString* name = objc_msgSend(exception, &NSException::name);
  NSString* reason = objc_msgSend(exception, &NSException::reason);
  NSString* message = NSString::stringWithFormat(CFSTR("A Cocoa %@ was not handled: %@"), name, reason);
  // A braced list runs its initialisers in order: Message, Name, Reason.
  REALstringStruct* const texts[] = {
      SetStringProperty(hostException, "Message", message),
      SetStringProperty(hostException, "Name", name),
      SetStringProperty(hostException, "Reason", reason),
  };
  // The raise comes before the unlocks, while this function still holds its references to the
  // object and its texts.
  DARERaiseException(hostException);
  for (auto text = std::rbegin(texts); text != std::rend(texts); ++text) {
    if (*text != nullptr) {
      DAREUnlockString(*text);
    }
  }
  DAREUnlockObject(hostException);
}

// CocoaInit installs this for uncaught exceptions, in the first plugin only. A null exception
// skips the report and goes straight to the exit.
void MyNSUncaughtExceptionHandler(NSException* exception) {
  if (exception != nullptr) {
    NSString* name = objc_msgSend(exception, &NSException::name);
    NSString* reason = objc_msgSend(exception, &NSException::reason);
    NSString* report = NSString::stringWithFormat(
        CFSTR("A Cocoa %@ was not handled: %@. Please report to the application developer. The application will "
              "quit now. (use NSExceptionQVX class to catch this exception)"),
        name, reason);
    REALstringStruct* text = NSStringRB(report);
    // Logged first: DebugLog flushes stderr, so the report is out before the message box and the
    // exit.
    DebugLog(text);
    DAREMessageBox(text);
    if (text != nullptr) {
      DAREUnlockString(text);
    }
  }
  ExitToShell();
}

void DebugLog(REALstringStruct* string) {
  REALstringStruct* used = nullptr;
  if (string != nullptr) {
    // Either branch leaves `used` holding one reference, locked or converted, which the unlock at
    // the end gives back. A null string or failed conversion prints an empty line.
    if (string->encoding == kCFStringEncodingASCII || string->encoding == kCFStringEncodingUTF8) {
      DARELockString(string);
      used = string;
    } else {
      used = DAREConvertString(string, kCFStringEncodingUTF8);
    }
  }
  std::fprintf(stderr, "%s\n", used != nullptr ? used->storage + 1 : "");
  std::fflush(stderr);
  if (used != nullptr) {
    DAREUnlockString(used);
  }
}
