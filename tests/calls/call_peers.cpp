/*
 * Starts the external processes a call test needs and turns what they send back into values the
 * test can check. Each constructor waits for a sign of life from its child: the line naming the
 * stub's port, or a connection to the fake platform. A silent stub throws, while a silent
 * controller records a test failure and construction carries on. Calls then go out through the
 * platform and are matched to answers by id.
 */
#include "tests/calls/call_peers.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/free_port.h"

namespace calltest {

HTTPStub::HTTPStub(const std::string& dir, const std::string& token) {
  proc_ = std::make_unique<testsupport::RunningProcess>(
      "/usr/bin/python3", std::vector<std::string>{HTTP_STUB_SCRIPT, "--dir", dir, "--token", token});
  auto line = proc_->WaitForLine("listening ", 10s);
  if (!line) throw std::runtime_error("http stub did not start");
  // For "listening 8123" the space is at index 9, so the number is read from index 10.
  port_ = static_cast<uint16_t>(std::stoi(line->substr(line->find(' ') + 1)));
}

std::string HTTPStub::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HTTPStub::Get(const std::string& path) const {
  return testsupport::RunProcess("/usr/bin/curl", {"-s", url(path)}).out;
}

Controller::Controller(std::map<std::string, std::string> extra_env, std::vector<std::string> wrapper) {
  dir_ = testsupport::MakeTempDir("controller_calls_");
  testsupport::ProcessOptions options;
  options.env["PROGRAMDATA"] = dir_;
  options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform_.port());
  options.env["EDGE_WS_PATH"] = "/edge/v1";
  options.env["PORT"] = std::to_string(testsupport::FreeTCPPort());
  options.env["LOG_LEVEL"] = "debug";
  // Every controller serves local HTTP: each on a port of its own.
  options.env["HOST"] = "127.0.0.1";
  options.env["PORT"] = std::to_string(testsupport::FreeTCPPort());
  // Applied last, so a caller's value replaces a default of the same name.
  for (auto& [k, v] : extra_env) options.env[k] = v;
  if (wrapper.empty()) {
    proc_ = std::make_unique<testsupport::RunningProcess>(CONTROLLER_BIN, std::vector<std::string>{}, options);
  } else {
    // {"/usr/bin/prlimit", "--fsize=2000000"} becomes program prlimit with the arguments
    // --fsize=2000000 and the controller's path.
    const std::string program = wrapper[0];
    wrapper.erase(wrapper.begin());
    wrapper.push_back(CONTROLLER_BIN);
    proc_ = std::make_unique<testsupport::RunningProcess>(program, wrapper, options);
  }
  if (!platform_.WaitForConnections(1, 20s)) ADD_FAILURE() << "controller did not dial the platform";
}

Controller::~Controller() {
  // Members are destroyed after this body, so without the reset the data folder would be removed
  // while the process object still exists.
  proc_.reset();
  std::filesystem::remove_all(dir_);
}

Answer Controller::Call(const v1::ControllerBoundCall& call, std::chrono::milliseconds timeout) {
  const uint64_t id = ++next_id_;
  platform_.SendCall(id, call);
  Answer a;
  auto env = platform_.WaitForAnswer(id, timeout);
  if (!env) {
    // -1 and -2 are made up here, for a timeout and an unparsable body; other nonzero codes come
    // from the controller.
    a.code = -1;
    a.message = "no answer";
  } else if (env->has_error()) {
    a.code = env->error().code();
    a.message = env->error().message();
  } else if (!a.response.ParseFromString(env->result().body())) {
    a.code = -2;
    a.message = "undecodable response";
  }
  return a;
}

int Controller::Stop() {
  proc_->Signal(SIGTERM);
  return proc_->Wait(15s).exit_code;
}

}  // namespace calltest

namespace calltest {

void Controller::AllowFolders(const std::vector<std::string>& folders) {
  v1::ControllerConfigUpdate update;
  // Marks the policy as present even when folders is empty, so an empty list is sent as a policy
  // that names no folder.
  update.mutable_policy();
  for (const auto& f : folders) update.mutable_policy()->add_allowed_io_paths(f);
  platform_.SendConfig(update);
  if (!proc_->WaitForLine("\"msg\":\"trellan policy updated\"", 10s)) ADD_FAILURE() << "policy not applied";
}

}  // namespace calltest
