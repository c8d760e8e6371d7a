/*
 * Registers the error and exception classes as DAREPluginMain's last step, with the resolver
 * already stored.
 */
#include "SiblingClasses.h"
#include "family/Plugin.h"

void PluginEntry() {
  MyDARERegisterClass(&NSErrorClass);
  MyDARERegisterClass(&NSExceptionClass);
}
