// Shared pieces of the link's tests: a running link against a fake platform,
// and a log that can be searched and waited on.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "internal/transport/edge_ws_transport.h"
#include "tests/fakeplatform/fake_platform.h"

namespace transport::testing {

using namespace std::chrono_literals;

class CapturedLog {
 public:
  base::Logger logger() {
    return base::Logger::ToFunction(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          cv_.notify_all();
        },
        base::LogLevel::kDebug);
  }
  // The first line holding every one of parts, waiting up to timeout.
  std::string WaitFor(std::initializer_list<std::string> parts, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Short timings so that the link's behaviours show within a test.
inline EdgeWSOptions FastOptions() {
  EdgeWSOptions o;
  o.ping_interval = 10s;  // out of the way unless a test wants it
  o.ping_timeout = 2s;
  o.backoff_initial = 20ms;
  o.backoff_max = 80ms;
  o.close_timeout = 1s;
  o.report_second = 10ms;
  return o;
}

// A link running against a URL until destroyed.
class RunningLink {
 public:
  RunningLink(const std::string& url, EdgeWSOptions options = FastOptions(), config::TLSConfig tls = {},
              ReportSource source = nullptr)
      : link_(std::make_shared<EdgeWSTransport>(url, tls, log_.logger(), options)) {
    if (source) link_->SetReportSource(std::move(source));
  }
  ~RunningLink() { Stop(); }

  void Start(InvocationHandler on_call = nullptr, ConfigHandler on_config = nullptr) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    runner_ = std::thread([this, on_call, on_config] { EXPECT_TRUE(link_->Run(ctx_, on_call, on_config)); });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }
  // Waits until the link reports itself connected (or not).
  bool WaitConnected(bool want = true, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (link_->Connected() != want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  EdgeWSTransport& operator*() { return *link_; }
  EdgeWSTransport* operator->() { return link_.get(); }
  std::shared_ptr<EdgeWSTransport> shared() { return link_; }
  CapturedLog& log() { return log_; }

 private:
  CapturedLog log_;
  std::shared_ptr<EdgeWSTransport> link_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::thread runner_;
};

}  // namespace transport::testing
