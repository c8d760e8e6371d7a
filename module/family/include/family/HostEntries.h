// The host's entries as the module calls them: one wrapper per entry, each with its own cached
// entry address. A wrapper resolves its entry while the cache is null; when the host has no
// such entry it does nothing and answers null, 0 or false.
#pragma once

#include "family/Cocoa.h"

#include <DarePluginSDK.h>

// "PluginRegisterClass": registers the class; the host writes the instance data offset into
// the record's forSystemUse.
void DARERegisterClass(REALclassDefinition* record);
// "PluginNewInstance": a new object with one lock for the caller, or null for an unknown class.
REALobjectStruct* REALnewInstance(const char* className);
void DARELockObject(REALobjectStruct* object);
void DAREUnlockObject(REALobjectStruct* object);
// "DARESetPropValueString": the caller keeps its lock on `value`.
RBBoolean DARESetPropValue(REALobjectStruct* object, const char* propertyName, REALstringStruct* value);
// "RuntimeRaiseException": the host delivers the exception once the current routine returns.
void DARERaiseException(REALobjectStruct* exception);
// "RuntimeMsgBox": `text` may be null.
void DAREMessageBox(REALstringStruct* text);
// "DAREBuildString": a new string of `byteCount` bytes, with one lock for the caller.
REALstringStruct* originalDAREBuildString(const void* bytes, RBInteger byteCount);
void DARELockString(REALstringStruct* string);
void DAREUnlockString(REALstringStruct* string);
// The string's Core Foundation encoding number, or kCFStringEncodingInvalidId.
uint32_t DAREGetStringEncoding(REALstringStruct* string);
void DARESetStringEncoding(REALstringStruct* string, uint32_t encoding);
// A new string holding `string`'s text in `encoding`.
REALstringStruct* DAREConvertString(REALstringStruct* string, uint32_t encoding);
// The host's CFString of `string`, with one reference for the caller.
CFStringRef DAREGetStringCFString(REALstringStruct* string, RBBoolean flag);
// The same entry, "DAREGetStringCFString", called with the flag false; cached apart.
CFStringRef DARECopyStringCFString(REALstringStruct* string);
// "newMemoryBlock", "memoryBlockGetPtr", "memoryBlockGetSize".
REALmemoryBlockStruct* DARENewMemoryBlock(RBInteger size);
void* DAREMemoryBlockGetPtr(REALmemoryBlockStruct* block);
RBInteger DAREMemoryBlockGetSize(REALmemoryBlockStruct* block);
// True when the host filled `fsRef` (and `name`, unless null) for the item.
RBBoolean REALFSRefFromFolderItem(REALfolderItemStruct* item, FSRef* fsRef, HFSUniStr255* name);
RBBoolean REALFSSpecFromFolderItem(FSSpec* fsSpec, REALfolderItemStruct* item);
