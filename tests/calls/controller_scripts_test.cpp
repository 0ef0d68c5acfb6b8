// Black-box tests of the service's script functions, through an edge app's
// exported function that the platform invokes: io inside the pushed policy's
// folder (and nothing past a link out of it), http.request to a loopback
// target, and log lines with source "lua".
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/calls/call_peers.h"

namespace calltest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScript = R"(
function exports.probe(p)
  local ok, werr = io.write(p.dir .. "/out/deep/f.txt", "hello")
  local content = io.read(p.dir .. "/out/deep/f.txt")
  local _, denied = io.read(p.dir .. "/link/secret.txt")
  local _, relative = io.read("relative.txt")
  local names = io.list(p.dir .. "/out")
  log.warning("probe ran")
  local r, herr = http.request(p.url .. "/status/404")
  local _, bad = http.request(p.url .. "/status/200", {timeout = 0})
  return {ok = ok, content = content, denied = denied, relative = relative, listed = names[1],
          status = r.statusCode, body = r.body, bad = bad, herr = herr or ""}
end
)";

TEST(ScriptFunctions, AnExportedFunctionUsesIoHttpAndLog) {
  const fs::path root = fs::canonical(testsupport::MakeTempDir("script_calls_"));
  struct RemoveOnExit {
    fs::path p;
    ~RemoveOnExit() { fs::remove_all(p); }
  } remove_on_exit{root};
  fs::create_directories(root / "allowed");
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "secret.txt") << "secret";
  fs::create_symlink(root / "outside", root / "allowed" / "link");
  HTTPStub stub((root / "outside").string(), "tok");
  Controller controller(std::map<std::string, std::string>{{"LUA_MAX_EXECUTION_MS", "5000"}});

  v1::ControllerConfigUpdate update;
  update.mutable_policy()->add_allowed_io_paths((root / "allowed").string());
  auto* app = update.add_edge_apps();
  app->set_id("probe-app");
  app->set_version("1");
  app->set_on_message(kScript);
  controller.platform().SendConfig(update);
  ASSERT_TRUE(controller.process().WaitForLine("\"msg\":\"bundles reconciled\"", 20s).has_value());
  // The update's policy is applied right after its apps are reconciled.
  ASSERT_TRUE(controller.process().WaitForLine("\"msg\":\"trellan policy updated\"", 20s).has_value());

  v1::ControllerBoundCall call;
  auto* invoke = call.mutable_local_edge_app_invoke();
  invoke->set_edge_app_id("probe-app");
  invoke->set_function("probe");
  auto& fields = *invoke->mutable_params()->mutable_fields();
  fields["dir"].set_string_value((root / "allowed").string());
  fields["url"].set_string_value(stub.url());
  Answer a = controller.Call(call);
  ASSERT_EQ(a.code, 0) << a.message;
  const auto& got = a.response.local_edge_app_invoke().value().fields();
  auto text = [&](const std::string& k) { return got.contains(k) ? got.at(k).string_value() : "<absent " + k + ">"; };
  EXPECT_TRUE(got.at("ok").bool_value());
  EXPECT_EQ(text("content"), "hello");
  EXPECT_EQ(text("denied"), "path not in policy allowlist: " + (root / "allowed" / "link" / "secret.txt").string());
  EXPECT_EQ(text("relative"), "path must be absolute");
  EXPECT_EQ(text("listed"), "deep/");
  EXPECT_EQ(got.at("status").number_value(), 404);
  EXPECT_EQ(text("body"), "status 404");
  EXPECT_EQ(text("bad"), "invalidArgument at 0:0: HTTP timeout must be positive");
  EXPECT_EQ(text("herr"), "");
  EXPECT_TRUE(fs::exists(root / "allowed" / "out" / "deep" / "f.txt"));
  auto line = controller.process().WaitForLine("\"msg\":\"probe ran\"", 5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("\"level\":\"WARN\""), std::string::npos) << *line;
  EXPECT_NE(line->find("\"source\":\"lua\""), std::string::npos) << *line;
}

}  // namespace
}  // namespace calltest
