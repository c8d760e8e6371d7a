// The host's call by declaration of a shared routine that does nothing, by name and resolved
// once, each beside the cheapest system call: what one call into a module costs before it does
// any work.
#include "BenchSupport.h"

#include <DareHost.h>

#include <unistd.h>

namespace {

void DoNothing() {}

const REALmethodDefinition kSharedMethods[] = {
    {reinterpret_cast<REALproc>(DoNothing), nullptr, "DoNothing", REALconsoleSafeMethod, 0, nullptr},
};

REALclassDefinition CallTargetRecord() {
  REALclassDefinition record{};
  record.version = kCurrentREALControlVersion;
  record.name = "CallTarget";
  record.mFlags = REALconsoleSafeClass;
  record.sharedMethods = kSharedMethods;
  record.sharedMethodCount = 1;
  return record;
}

void RawCall(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(getppid());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Initialize(argc, argv);
  REALclassDefinition record = CallTargetRecord();
  bench::Expect(!dare::host::RegisterClass(&record), "the class CallTarget was refused");
  // The first call makes what lives as long as the thread (its pool stack).
  dare::host::CallShared("CallTarget", "DoNothing");

  bench::Pair(
      "host_call_by_declaration",
      [](benchmark::State& state) {
        for (auto _ : state) {
          dare::host::CallShared("CallTarget", "DoNothing");
        }
      },
      RawCall);
  const dare::host::ResolvedCall resolved = dare::host::ResolvedCall::ResolveShared("CallTarget", "DoNothing");
  bench::Pair(
      "host_call_resolved",
      [&resolved](benchmark::State& state) {
        for (auto _ : state) {
          resolved.call();
        }
      },
      RawCall);
  return bench::Run();
}
