// `make demo`: the fake platform as a small program beside a real
// controller. It starts the platform, starts controller pointed at it,
// pushes one sample edge app, calls one of the app's functions every two
// seconds, and prints everything the app sends back: events, log lines and
// the calls' answers. Ctrl-C stops both.
//
//   fake_platform_demo <path to controller> [--cron]
//
// With --cron the sample app also runs its "tick" handler on a cron trigger
// every five seconds (for builds that have cron triggers).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <google/protobuf/util/json_util.h>

#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace v1 = tarnwick::trellan::v1;
namespace edgev1 = tarnwick::edge::v1;
using namespace std::chrono_literals;

// Set by the signal handlers and polled by the main loop, which does all the actual shutting down.
std::atomic<bool> g_stop{false};

// The state holds text, hence tostring and tonumber. The extra parentheses around state.get cut
// its results down to one; a second result would otherwise be taken by tonumber as the number
// base. A missing counter falls back to 0.
constexpr const char* kTick = R"lua(
-- Counts its runs in the app's state and publishes each one.
local n = tonumber((trellan.state.get("ticks"))) or 0
n = n + 1
trellan.state.set("ticks", tostring(n))
trellan.publish("demo.tick", {count = n, note = params.note or "tick"})
trellan.log.info("tick", {count = n})
return n
)lua";

// Shares the "ticks" counter with the tick handler. bump raises it and reports the new value,
// while status only reads it.
constexpr const char* kOnMessage = R"lua(
-- Functions the platform calls with local_edge_app_invoke.
function exports.status(p)
  local n = tonumber((trellan.state.get("ticks"))) or 0
  return {ticks = n, greeting = "hello " .. (p.name or "platform")}
end
function exports.bump(p)
  local n = (tonumber((trellan.state.get("ticks"))) or 0) + 1
  trellan.state.set("ticks", tostring(n))
  trellan.publish("demo.bump", {count = n})
  trellan.log.info("bumped", {count = n})
  return n
end
)lua";

std::string JSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  (void)google::protobuf::util::MessageToJsonString(m, &out, opts);
  return out;
}

// The names have to agree with their users: the id "demo" is what main puts into its invocations,
// and the trigger's handler "tick" is the key in the handlers map. Without cron nothing in this
// program runs that handler, and the counter moves through bump alone.
v1::ControllerConfigUpdate SampleApp(bool cron) {
  v1::ControllerConfigUpdate u;
  auto* app = u.add_edge_apps();
  app->set_id("demo");
  app->set_version("1");
  (*app->mutable_handlers())["tick"] = kTick;
  app->set_on_message(kOnMessage);
  app->set_log_level("info");
  if (cron) {
    auto* t = app->add_triggers();
    t->set_name("every-5s");
    t->set_kind("cron");
    t->set_handler("tick");
    t->set_schedule("@every 5s");
  }
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path to controller> [--cron]\n", argv[0]);
    return 2;
  }
  // Recognised only directly after the controller's path.
  const bool cron = argc > 2 && std::string(argv[2]) == "--cron";
  ::signal(SIGINT, [](int) { g_stop = true; });
  ::signal(SIGTERM, [](int) { g_stop = true; });
  // Line buffering makes output appear promptly even when it goes into a pipe, and keeps the lines
  // of the printing threads whole.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  fakeplatform::FakePlatform platform;
  // Installed before the controller is started, so its first calls are already acknowledged. The
  // lambda runs on the platform's I/O thread.
  platform.SetCallResponder(fakeplatform::AcknowledgeCalls([](const v1::CloudBoundCall& req) {
    if (req.has_edge_app_event()) std::printf("platform <- event %s\n", JSON(req.edge_app_event()).c_str());
    if (req.has_edge_app_log()) std::printf("platform <- log   %s\n", JSON(req.edge_app_log()).c_str());
  }));
  std::printf("fake platform listening on %s\n", platform.url().c_str());

  const std::string dir = testsupport::MakeTempDir("controller_demo_");
  testsupport::ProcessOptions options;
  options.env["PROGRAMDATA"] = dir;
  options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform.port());
  options.env["EDGE_WS_PATH"] = "/edge/v1";
  const uint16_t port = testsupport::FreeTCPPort();
  // Falls back to the fixed port when no free one was found.
  options.env["PORT"] = std::to_string(port != 0 ? port : 1903);  // the controller's own default
  options.env["HOST"] = "127.0.0.1";
  options.env["LOG_LEVEL"] = "info";
  options.timeout = std::chrono::hours(24);
  testsupport::RunningProcess controller(argv[1], {}, options);
  // Drains the controller's output on its own thread, so that the main loop can wait for answers
  // meanwhile. It ends when ReadLine has nothing more to give.
  std::thread lines([&] {
    while (auto line = controller.ReadLine(24h)) std::printf("controller | %s\n", line->c_str());
  });

  if (!platform.WaitForConnections(1, 30s)) {
    std::fprintf(stderr, "controller did not connect\n");
    // The reader thread has to be joined before returning, because destroying a joinable
    // std::thread terminates the program. The signal makes the controller close its output, which
    // ends that thread.
    controller.Signal(SIGTERM);
    lines.join();
    return 1;
  }
  std::printf("platform -> config_update (app \"demo\" version 1%s)\n", cron ? ", cron every 5 s" : "");
  platform.SendConfig(SampleApp(cron));

  // A new id for each call matters, because WaitForAnswer searches all recorded events and would
  // return the old answer for a reused id.
  uint64_t id = 1;
  while (!g_stop) {
    // Twenty steps of 100 ms make the two seconds while letting Ctrl-C take effect within about
    // one step.
    for (int i = 0; i < 20 && !g_stop; ++i) std::this_thread::sleep_for(100ms);
    if (g_stop) break;
    v1::ControllerBoundCall call;
    auto* inv = call.mutable_local_edge_app_invoke();
    inv->set_edge_app_id("demo");
    // Odd ids call bump and even ones status: 1 raises the counter, 2 reads it, and so on.
    inv->set_function(id % 2 ? "bump" : "status");
    (*inv->mutable_params()->mutable_fields())["name"].set_string_value("demo");
    std::printf("platform -> invoke %s\n", inv->function().c_str());
    platform.SendCall(id, call);
    auto answer = platform.WaitForAnswer(id, 10s);
    if (!answer) {
      std::printf("platform <- (no answer)\n");
    } else if (answer->has_error()) {
      std::printf("platform <- error %d: %s\n", answer->error().code(), answer->error().message().c_str());
    } else {
      v1::ControllerBoundResponse resp;
      // The envelope carries the response as encoded bytes, so it needs a second decoding step.
      resp.ParseFromString(answer->result().body());
      std::printf("platform <- answer %s\n", JSON(resp.local_edge_app_invoke()).c_str());
    }
    ++id;
  }
  controller.Signal(SIGTERM);
  lines.join();  // ends when controller closes its output
  auto result = controller.Wait(15s);
  std::filesystem::remove_all(dir);
  std::printf("controller exited with %d\n", result.exit_code);
  return 0;
}
