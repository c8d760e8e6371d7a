// The host's entries as the module calls them: one wrapper per entry, each with its own cached
// entry address. A wrapper resolves its entry while the cache is null; when the host has no
// such entry it does nothing and answers null, 0 or false.
//
// The wrapper names (DARERegisterClass, REALnewInstance, originalDAREBuildString,
// DARECopyStringCFString, ...) are the family's contract, which every module of it and its
// tests call: keep them as they are, also where they differ from their entry's name.
#pragma once

#include "family/Cocoa.h"
#include "family/Plugin.h"

#include <DarePluginSDK.h>

// The wrappers, one line each: DARE_WRAPPER(wrapper, entry, cache), the entry named as in the
// SDK's list, the wrapper's cache named p and the entry's role. A wrapper has its entry's
// signature as FamilyView gives it.
#define DARE_FAMILY_HOST_WRAPPERS(DARE_WRAPPER)                                                    \
  /* Registers the class; the host writes the instance data offset into its forSystemUse. */       \
  DARE_WRAPPER(DARERegisterClass, PluginRegisterClass, pRegisterClass)                             \
  /* A new object with one lock for the caller, or null for an unknown class. */                   \
  DARE_WRAPPER(REALnewInstance, PluginNewInstance, pNewInstance)                                   \
  DARE_WRAPPER(DARELockObject, DARELockObject, pLockObject)                                        \
  DARE_WRAPPER(DAREUnlockObject, DAREUnlockObject, pUnlockObject)                                  \
  /* The caller keeps its lock on the string. */                                                   \
  DARE_WRAPPER(DARESetPropValue, DARESetPropValueString, pSetPropValue)                            \
  /* The host delivers the exception once the current routine returns. */                          \
  DARE_WRAPPER(DARERaiseException, RuntimeRaiseException, pRaiseException)                         \
  /* The text may be null. */                                                                      \
  DARE_WRAPPER(DAREMessageBox, RuntimeMsgBox, pMessageBox)                                         \
  /* A new string of the bytes, with one lock for the caller. */                                   \
  DARE_WRAPPER(originalDAREBuildString, DAREBuildString, pBuildString)                             \
  DARE_WRAPPER(DARELockString, DARELockString, pLockString)                                        \
  DARE_WRAPPER(DAREUnlockString, DAREUnlockString, pUnlockString)                                  \
  /* The string's Core Foundation encoding number, or kCFStringEncodingInvalidId. */               \
  DARE_WRAPPER(DAREGetStringEncoding, DAREGetStringEncoding, pGetStringEncoding)                   \
  DARE_WRAPPER(DARESetStringEncoding, DARESetStringEncoding, pSetStringEncoding)                   \
  /* A new string holding the text in the encoding. */                                             \
  DARE_WRAPPER(DAREConvertString, DAREConvertString, pConvertString)                               \
  /* The host's CFString of the string, with one reference for the caller. */                      \
  DARE_WRAPPER(DAREGetStringCFString, DAREGetStringCFString, pGetStringCFString)                   \
  DARE_WRAPPER(DARENewMemoryBlock, newMemoryBlock, pNewMemoryBlock)                                \
  DARE_WRAPPER(DAREMemoryBlockGetPtr, memoryBlockGetPtr, pMemoryBlockGetPtr)                       \
  DARE_WRAPPER(DAREMemoryBlockGetSize, memoryBlockGetSize, pMemoryBlockGetSize)                    \
  /* True when the host filled the FSRef (and the name, unless null) for the item. */              \
  DARE_WRAPPER(REALFSRefFromFolderItem, REALFSRefFromFolderItem, pFSRefFromFolderItem)             \
  DARE_WRAPPER(REALFSSpecFromFolderItem, REALFSSpecFromFolderItem, pFSSpecFromFolderItem)

// An entry's signature as the module passes and takes its values: where the SDK says void* for
// a Carbon or Core Foundation object, the object's own type.
template <class Entry>
struct FamilyView {
  using type = typename Entry::Signature;
};
template <>
struct FamilyView<host_entry::DAREGetStringCFString> {
  using type = CFStringRef(REALstringStruct*, RBBoolean);
};
template <>
struct FamilyView<host_entry::REALFSRefFromFolderItem> {
  using type = RBBoolean(REALfolderItemStruct*, FSRef*, HFSUniStr255*);
};
template <>
struct FamilyView<host_entry::REALFSSpecFromFolderItem> {
  using type = RBBoolean(FSSpec*, REALfolderItemStruct*);
};

// Calls `Entry` as the module views it, through the cache that `Cache` names: resolves the entry
// while the cache is null, and does nothing and answers zero while the host lacks it.
template <class Entry, class Cache, class View = typename FamilyView<Entry>::type>
struct CachedHostEntry;
template <class Entry, class Cache, class Result, class... Parameters>
struct CachedHostEntry<Entry, Cache, Result(Parameters...)> {
  static inline typename Entry::Signature* cache = nullptr;
  // Inline: the module calls some entries (a lock, a new memory block) on every call it serves.
  static Result call(Parameters... arguments) {
    if (cache == nullptr) [[unlikely]] {
      return resolveAndCall(arguments...);
    }
    // The module's types become the SDK's void* and back here alone.
    return static_cast<Result>(cache(arguments...));
  }

 private:
  // The first call, or one while the host lacks the entry: out of line, so that a call through
  // the cache keeps nothing across it.
  [[gnu::noinline]] static Result resolveAndCall(Parameters... arguments);
};

// Each wrapper of the list under its name; its cache, CachedHostEntry<entry, cache>::cache, is a
// static of its own.
#define DARE_WRAPPER_DECLARATION(wrapper, entry, cacheName) \
  namespace host_cache {                                    \
  struct cacheName;                                         \
  }                                                         \
  inline constexpr auto& wrapper = CachedHostEntry<host_entry::entry, host_cache::cacheName>::call;
DARE_FAMILY_HOST_WRAPPERS(DARE_WRAPPER_DECLARATION)
#undef DARE_WRAPPER_DECLARATION

// The entry "DAREGetStringCFString" called with the flag false; cached apart from
// DAREGetStringCFString.
CFStringRef DARECopyStringCFString(REALstringStruct* string);
