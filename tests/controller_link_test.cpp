// Black-box test of the controller's platform link: the program dials the
// fake platform and answers its calls.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace v1 = tarnwick::trellan::v1;

// Follows one link through its life: connect, answer two calls, take a configuration, lose the
// connection, dial again and stop. The steps share one controller process, so each relies on the
// state the earlier ones left.
TEST(ControllerLink, AnswersPlatformCallsOverTheLink) {
  fakeplatform::FakePlatform platform;
  const std::string dir = testsupport::MakeTempDir("controller_link_");
  testsupport::ProcessOptions options;
  options.env["PROGRAMDATA"] = dir;
  options.env["PORT"] = std::to_string(testsupport::FreeTCPPort());
  options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform.port());
  options.env["EDGE_WS_PATH"] = "/edge/v1";
  testsupport::RunningProcess controller(CONTROLLER_BIN, {}, options);

  ASSERT_TRUE(controller.WaitForLine("\"msg\":\"edge ws connected\"", 20s).has_value());
  // Must come before `upgrades()[0]` is read, which needs at least one recorded connection.
  ASSERT_TRUE(platform.WaitForConnections(1));
  EXPECT_EQ(platform.upgrades()[0].target, "/edge/v1");

  v1::ControllerBoundCall call;
  // Only the app id is set. The missing function name is what the controller must report, as an
  // error answer and not by dropping the call.
  call.mutable_local_edge_app_invoke()->set_edge_app_id("app-1");
  platform.SendCall(1, call);
  auto answer = platform.WaitForAnswer(1);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_error());
  EXPECT_EQ(answer->error().code(), -32000);
  EXPECT_EQ(answer->error().message(), "function is required");

  // Zero bytes are a valid protobuf message with no field set, so decoding succeeds and the call
  // names no operation. The error code differs from the one above.
  platform.SendCallBody(2, "");
  answer = platform.WaitForAnswer(2);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error().code(), -32601);

  v1::ControllerConfigUpdate update;
  update.add_edge_apps()->set_id("app-1");
  platform.SendConfig(update);
  EXPECT_TRUE(controller.WaitForLine("\"msg\":\"bundles reconciled\"", 10s).has_value());

  // A dropped connection is logged and redialled.
  platform.Drop();
  EXPECT_TRUE(controller.WaitForLine("\"msg\":\"edge ws disconnected\"", 10s).has_value());
  // The count includes the first connection, so 2 means one successful redial.
  EXPECT_TRUE(platform.WaitForConnections(2));

  controller.Signal(SIGTERM);
  auto result = controller.Wait(15s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  fs::remove_all(dir);
}

TEST(ControllerLink, FailedDialsAreLogged) {
  std::string url;
  {
    // Lends its port number and is then destroyed, so the address is well formed but nobody
    // listens on it.
    fakeplatform::FakePlatform gone;
    url = "ws://127.0.0.1:" + std::to_string(gone.port());
  }
  const std::string dir = testsupport::MakeTempDir("controller_link_");
  testsupport::ProcessOptions options;
  options.env["PROGRAMDATA"] = dir;
  options.env["PORT"] = std::to_string(testsupport::FreeTCPPort());
  options.env["PLATFORM_URL"] = url;
  testsupport::RunningProcess controller(CONTROLLER_BIN, {}, options);
  // Finds the line by its message alone and checks level and error afterwards, so a mismatch
  // prints the whole line.
  auto line = controller.WaitForLine("edge ws connection ended", 20s);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("\"level\":\"WARN\""), std::string::npos) << *line;
  EXPECT_NE(line->find("\"error\":\"dial: connect 127.0.0.1:"), std::string::npos) << *line;
  // SIGINT must end the program as cleanly as SIGTERM does in the other tests, even between failed
  // dials.
  controller.Signal(SIGINT);
  auto result = controller.Wait(15s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  fs::remove_all(dir);
}

TEST(ControllerLink, IPv6PlatformHostIsDialled) {
  const std::string dir = testsupport::MakeTempDir("controller_link_");
  testsupport::ProcessOptions options;
  options.env["PROGRAMDATA"] = dir;
  options.env["PORT"] = std::to_string(testsupport::FreeTCPPort());
  options.env["PLATFORM_URL"] = "ws://[::1]:9";  // nothing listens there: the dial fails, the start does not
  testsupport::RunningProcess controller(CONTROLLER_BIN, {}, options);
  auto line = controller.WaitForLine("edge ws connection ended", 20s);
  // The text after << is evaluated only when the assertion fails, so the one-second wait costs a
  // passing run nothing.
  ASSERT_TRUE(line.has_value()) << controller.Wait(1s).err;
  // Stops at "dial: " because the rest depends on the machine: the connection may be refused, or
  // IPv6 may not be available at all.
  EXPECT_NE(line->find("\"error\":\"dial: "), std::string::npos) << *line;
  controller.Signal(SIGTERM);
  auto result = controller.Wait(15s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  fs::remove_all(dir);
}

}  // namespace
