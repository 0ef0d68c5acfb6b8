#include "internal/service/fake_manager.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace service {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

class FakeState {
 public:
  explicit FakeState(fs::path dir) : dir_(std::move(dir)) {}

  // Records the call and fails it when the fail list names it.
  base::Status call(const std::string& name, const std::string& detail = "") {
    std::ofstream(dir_ / "calls", std::ios::app) << name << (detail.empty() ? "" : " " + detail) << "\n";
    std::istringstream fails(readAll(dir_ / "fail"));
    for (std::string line; std::getline(fails, line);) {
      if (line == name) return base::Failf("{}: injected failure", name);
    }
    return {};
  }
  fs::path unitPath(const std::string& name) const { return dir_ / (name + ".service"); }
  fs::path statePath(const std::string& name) const { return dir_ / (name + ".state"); }

 private:
  fs::path dir_;
};

class FakeService : public Service {
 public:
  FakeService(std::shared_ptr<FakeState> st, std::string name) : st_(std::move(st)), name_(std::move(name)) {}

  base::Status SetRecovery(const RecoveryActions& actions) override {
    if (auto ok = st_->call("recovery"); !ok) return ok;
    std::string delays;
    for (auto d : actions.restart_delays) delays += (delays.empty() ? "" : ",") + std::to_string(d.count());
    std::ofstream(st_->unitPath(name_), std::ios::app)
        << "recovery=" << delays << "\nreset=" << actions.reset_period.count() << "\n";
    return {};
  }
  base::Status Start() override {
    if (auto ok = st_->call("start"); !ok) return ok;
    auto s = Query();
    if (!s) return std::unexpected(s.error());
    if (*s != State::kStopped) return base::Fail("an instance of the service is already running");
    writeAll(st_->statePath(name_), "running");
    return {};
  }
  base::Status Stop() override {
    if (auto ok = st_->call("stop"); !ok) return ok;
    auto s = Query();
    if (!s) return std::unexpected(s.error());
    if (*s == State::kStopped) return base::Fail("the service has not been started");
    writeAll(st_->statePath(name_), "stopped");
    return {};
  }
  base::Status Delete() override {
    if (auto ok = st_->call("delete"); !ok) return ok;
    std::error_code ec;
    fs::remove(st_->unitPath(name_), ec);
    fs::remove(st_->statePath(name_), ec);
    return {};
  }
  base::Result<State> Query() override {
    if (auto ok = st_->call("query"); !ok) return std::unexpected(ok.error());
    std::string word = readAll(st_->statePath(name_));
    while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
    for (State s : {State::kStopped, State::kStartPending, State::kStopPending, State::kRunning}) {
      if (word == StateName(s)) return s;
    }
    return State::kStopped;
  }

 private:
  std::shared_ptr<FakeState> st_;
  std::string name_;
};

class FakeManager : public ServiceManager {
 public:
  explicit FakeManager(std::shared_ptr<FakeState> st) : st_(std::move(st)) {}

  base::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    if (auto ok = st_->call("open", name); !ok) return std::unexpected(ok.error());
    if (!fs::exists(st_->unitPath(name))) return base::Fail("the specified service does not exist as an installed service");
    return std::make_unique<FakeService>(st_, name);
  }
  base::Result<std::unique_ptr<Service>> Create(const std::string& name, const ServiceConfig& c) override {
    if (auto ok = st_->call("create", name); !ok) return std::unexpected(ok.error());
    if (fs::exists(st_->unitPath(name))) return base::Fail("the specified service already exists");
    writeAll(st_->unitPath(name), fmt::format("display_name={}\ndescription={}\nbinary_path={}\nstart={}\n",
                                              c.display_name, c.description, c.binary_path,
                                              c.auto_start ? "auto" : "demand"));
    writeAll(st_->statePath(name), "stopped");
    return std::make_unique<FakeService>(st_, name);
  }

 private:
  std::shared_ptr<FakeState> st_;
};

}  // namespace

base::Result<std::unique_ptr<ServiceManager>> ConnectFake(const std::string& dir) {
  auto st = std::make_shared<FakeState>(dir);
  if (auto ok = st->call("connect"); !ok) return std::unexpected(ok.error());
  return std::make_unique<FakeManager>(std::move(st));
}

}  // namespace service
