// A module that calls a routine no library defines: the dynamic loader refuses it, since the host
// has every symbol bound when it loads a module.
#include <DarePluginSDK.h>

extern "C" void dare_tests_routine_that_nobody_defines();

extern "C" __attribute__((visibility("default"))) void DAREPluginMain(REALResolver) {
  dare_tests_routine_that_nobody_defines();
}
