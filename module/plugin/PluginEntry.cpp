#include "plugin/Plugin.h"

// Registers the module's classes, NSFileHandleQVX first and then NSPipeQVX, one
// MyDARERegisterClass line per class record.
void PluginEntry() {}
