// NSPipeQVX: the host class that wraps one NSPipe, held in the instance's Handle; its ends reach
// host code as NSFileHandleQVX wrappers.
#pragma once

#include <DarePluginSDK.h>

// The class record and its tables; PluginEntry registers it after NSFileHandleQVX.
extern REALclassDefinition NSPipeClass;

// The constructor starts Cocoa; the destructor unregisters and releases Handle.
void NSPipeConstructor(REALobjectStruct* instance);
void NSPipeDestructor(REALobjectStruct* instance);
// `new NSPipeQVX`: a new pipe of the instance's own, not entered in the shared map. Run on an
// instance that already wraps a pipe, it gives that pipe and its map entry back first.
void Constructor(REALobjectStruct* instance);
// `NSPipeQVX.pipe`: a new pipe in a new wrapper that the shared map records.
REALobjectStruct* pipeRB();
// The ends: the same NSFileHandleQVX while it lives, null for an empty instance.
REALobjectStruct* fileHandleForWriting(REALobjectStruct* instance);
REALobjectStruct* fileHandleForReading(REALobjectStruct* instance);
