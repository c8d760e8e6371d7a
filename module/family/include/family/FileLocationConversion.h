// File locations between their host forms (a folder item, URL text in a host string) and the
// forms Cocoa's file messages take (a file URL, a POSIX path). Every routine answers null for
// null and borrows its argument: no lock is taken or given back.
#pragma once

#include "family/Cocoa.h"

#include <DarePluginSDK.h>

// A file URL for the item that the caller owns, or null. Tried in order: the item itself (it
// exists); its folder with its name appended in Unicode form D (it need not exist); the older
// FSSpec (when neither form of the FSRef leads to a URL).
CFURLRef MakeCFURLfromFolderItem(REALfolderItemStruct* item);
// The item's URL, autoreleased, or nil.
NSURL* NewNSURLfile(REALfolderItemStruct* item);
// The item's POSIX path, autoreleased, or nil.
NSString* NewNSStringPath(REALfolderItemStruct* item);
// A URL of the string's text, taken as URL text (nothing is escaped), that the caller owns; null
// when Core Foundation does not accept the text.
CFURLRef RBString2CFURL(REALstringStruct* string);
// The same, autoreleased, or nil.
NSURL* NewNSURL(REALstringStruct* string);
