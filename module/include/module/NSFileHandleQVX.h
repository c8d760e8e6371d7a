// NSFileHandleQVX: the host class that wraps one NSFileHandle, held in the instance's Handle.
#pragma once

#include <DarePluginSDK.h>

#include <cstdint>

// The class record and its tables; PluginEntry registers it before NSPipeQVX.
extern REALclassDefinition NSFileHandleClass;

// Lifecycle: the constructor starts Cocoa; the destructor unregisters and releases Handle.
void NSFileHandleConstructor(REALobjectStruct* instance);
void NSFileHandleDestructor(REALobjectStruct* instance);

// Shared methods that wrap a handle Cocoa answers: the standard streams, the null device, and a
// new handle on a descriptor (which, with closeOnDealloc, closes it once the wrapper is gone).
REALobjectStruct* fileHandleWithStandardInput();
REALobjectStruct* fileHandleWithStandardOutput();
REALobjectStruct* fileHandleWithStandardError();
REALobjectStruct* fileHandleWithNullDevice();
REALobjectStruct* initWithFileDescriptor(RBInteger fd);
REALobjectStruct* initWithFileDescriptor2(RBInteger fd, RBBoolean closeOnDealloc);

// Shared methods that open a file for reading, writing or updating, by path text or a folder
// item's path, or by URL text or a folder item's URL; null when Cocoa opens nothing. The URL
// openers give back the error `*error` holds on entry and leave there the NSErrorQVX of the
// error Cocoa reports, or null.
REALobjectStruct* fileHandleForReadingAtPath(REALstringStruct* path);
REALobjectStruct* fileHandleForReadingAtPathFile(REALfolderItemStruct* path);
REALobjectStruct* fileHandleForWritingAtPath(REALstringStruct* path);
REALobjectStruct* fileHandleForWritingAtPathFile(REALfolderItemStruct* path);
REALobjectStruct* fileHandleForUpdatingAtPath(REALstringStruct* path);
REALobjectStruct* fileHandleForUpdatingAtPathFile(REALfolderItemStruct* path);
REALobjectStruct* fileHandleForReadingFromURL(REALstringStruct* URL, REALobjectStruct** error);
REALobjectStruct* fileHandleForReadingFromURLFile(REALfolderItemStruct* URL, REALobjectStruct** error);
REALobjectStruct* fileHandleForWritingToURL(REALstringStruct* URL, REALobjectStruct** error);
REALobjectStruct* fileHandleForWritingToURLFile(REALfolderItemStruct* URL, REALobjectStruct** error);
REALobjectStruct* fileHandleForUpdatingURL(REALstringStruct* URL, REALobjectStruct** error);
REALobjectStruct* fileHandleForUpdatingURLFile(REALfolderItemStruct* URL, REALobjectStruct** error);

// The I/O methods: one message each to Handle, arguments and answers converted between their
// host and Cocoa forms. A raised NSException reaches host code as an NSExceptionQVX and leaves
// the result 0 or null; reads that Cocoa answers with nil or empty data give null.
RBInteger fileDescriptor(REALobjectStruct* instance);
uint64_t seekToEndOfFile(REALobjectStruct* instance);
uint64_t offsetInFile(REALobjectStruct* instance);
REALmemoryBlockStruct* readDataToEndOfFile(REALobjectStruct* instance);
REALmemoryBlockStruct* availableData(REALobjectStruct* instance);
void writeData(REALobjectStruct* instance, REALmemoryBlockStruct* data);
void closeFile(REALobjectStruct* instance);
void synchronizeFile(REALobjectStruct* instance);
void truncateFileAtOffset(REALobjectStruct* instance, uint64_t offset);
// Also the setter routine of offsetInFile.
void seekToFileOffset(REALobjectStruct* instance, uint64_t offset);
// `length` goes to Cocoa with its bits unchanged: a negative length asks for more than any read gives.
REALmemoryBlockStruct* readDataOfLength(REALobjectStruct* instance, RBInteger length);

// The background methods: each asks Handle to start its operation, which Cocoa completes with
// a notification posted to the host thread's run loop; they keep nothing and answer nothing.
void readInBackgroundAndNotify(REALobjectStruct* instance);
void readToEndOfFileInBackgroundAndNotify(REALobjectStruct* instance);
void acceptConnectionInBackgroundAndNotify(REALobjectStruct* instance);
void waitForDataInBackgroundAndNotify(REALobjectStruct* instance);

// The name methods: a new host string of the Foundation constant each is named after, read at
// every call; null when the constant is nil.
REALstringStruct* getNSFileHandleOperationException();
REALstringStruct* getNSFileHandleReadCompletionNotification();
REALstringStruct* getNSFileHandleReadToEndOfFileCompletionNotification();
REALstringStruct* getNSFileHandleConnectionAcceptedNotification();
REALstringStruct* getNSFileHandleDataAvailableNotification();
REALstringStruct* getNSFileHandleNotificationDataItem();
REALstringStruct* getNSFileHandleNotificationFileHandleItem();
REALstringStruct* getNSFileHandleNotificationMonitorModes();
