// The pieces every black-box test of the platform's calls stands on: the
// loopback HTTP stub (a local target and a transfer-service stand-in), and a
// running controller linked to the fake platform, with one helper that sends
// a call and waits for its answer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/process.h"

namespace calltest {

namespace v1 = tarnwick::trellan::v1;
using namespace std::chrono_literals;

// tests/httpstub/http_stub.py, started on a free port and stopped by its PID.
class HTTPStub {
 public:
  // Uploads land in dir; downloads are served from it.
  HTTPStub(const std::string& dir, const std::string& token);
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const;
  // GET path on the stub with curl; the body.
  std::string Get(const std::string& path) const;

 private:
  std::unique_ptr<testsupport::RunningProcess> proc_;
  uint16_t port_ = 0;
};

// What the platform got back for one call.
struct Answer {
  int32_t code = 0;  // 0: a result
  std::string message;
  v1::ControllerBoundResponse response;
};

class Controller {
 public:
  // extra_env is added to (and overrides) the defaults: a data folder of
  // its own, the fake platform's URL, LOG_LEVEL=debug.
  // wrapper runs before the program (for example prlimit and its flags).
  explicit Controller(std::map<std::string, std::string> extra_env = {}, std::vector<std::string> wrapper = {});
  ~Controller();

  Answer Call(const v1::ControllerBoundCall& call, std::chrono::milliseconds timeout = 20s);
  fakeplatform::FakePlatform& platform() { return platform_; }
  testsupport::RunningProcess& process() { return *proc_; }
  const std::string& dir() const { return dir_; }
  // SIGTERM, and the exit code.
  int Stop();
  // Pushes a policy allowing folders and waits until it is in force.
  void AllowFolders(const std::vector<std::string>& folders);

 private:
  fakeplatform::FakePlatform platform_;
  std::string dir_;
  std::unique_ptr<testsupport::RunningProcess> proc_;
  uint64_t next_id_ = 0;
};

}  // namespace calltest
