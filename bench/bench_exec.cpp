// Edge-app command execution: spawn-to-exit latency of /bin/true
//   PosixSpawnWait   posix_spawn and waitpid in C++, nothing else;
//   ExecRun          trellan.exec.run from a script: lookup, allow-list,
//                    work folder made and removed, a slot, the program in
//                    its own process group with both outputs drained.
// The aim: ExecRun within 2x PosixSpawnWait plus 1 ms.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "internal/edgeapp/host_interface.h"
#include "lua/embed/test_support.h"

extern char** environ;

namespace {

void PosixSpawnWait(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(PosixSpawnWait)->Unit(benchmark::kMicrosecond);

void ExecRun(benchmark::State& state) {
  auto policy = std::make_shared<pathpolicy::PolicyHolder>();
  policy->Replace(pathpolicy::TrellanPolicy{{}, {"/bin/true"}});
  edgeapp::Dispatcher d(nullptr, nullptr, base::Logger(), nullptr);
  d.WithPolicyHolder(policy).WithCommandLookup(
      [](const std::string&, const std::string&) -> std::optional<edgeapp::ExecCommandSpec> {
        edgeapp::ExecCommandSpec c;
        c.Name = "true";
        c.Path = "/bin/true";
        c.TimeoutMs = 10000;
        return c;
      });
  auto env = lua::testing::Env(d.RegisterFor("bench", "info", {}));
  auto program = lua::Compile("return trellan.exec.run('true').ok").value();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = lua::Run(env, &ctx, program, lua::testing::Small(), {});
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(ExecRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
