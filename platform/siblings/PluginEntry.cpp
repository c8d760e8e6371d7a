#include "SiblingClasses.h"
#include "plugin/Plugin.h"

void PluginEntry() {
  MyDARERegisterClass(&NSErrorClass);
  MyDARERegisterClass(&NSExceptionClass);
}
