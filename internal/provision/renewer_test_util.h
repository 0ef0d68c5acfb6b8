// Fakes shared by the renewer's tests: a link that answers renew_cert from a
// test CA (or as told), a certificate folder, and a log that can be searched.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/provision/renewer.h"
#include "tests/fakeclaim/signing_ca.h"

namespace provision::testing {

namespace wire = tarnwick::trellan::v1;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are, which the exact comparisons in the tests rely on. A
// file that can't be opened reads as an empty string.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is on its way to
// the file system before the function returns and can be read back at once.
inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Stands in for the link and records what the renewer does with it. One mutex guards the answer,
// the records and the counter, since the renewer calls in from another thread than the test. The
// CA is held by reference and must outlive the link.
class FakeLink : public RenewCertCaller {
 public:
  using Answer = std::function<base::Result<wire::CloudBoundResponse>(const base::Context&, const wire::CloudBoundCall&)>;

  explicit FakeLink(const fakeclaim::SigningCA& ca) : ca_(ca) { answer_ = signingAnswer(ca_, 90 * 24h); }

  // The platform's answer: the request signed, the CA and a tenant CA.
  static Answer signingAnswer(const fakeclaim::SigningCA& ca, std::chrono::system_clock::duration lifetime) {
    // The CA is captured by reference. The lifetime counts from the real clock at the time of the
    // call, not from the renewer's own Now.
    return [&ca, lifetime](const base::Context&, const wire::CloudBoundCall& call) -> base::Result<wire::CloudBoundResponse> {
      wire::CloudBoundResponse res;
      auto* r = res.mutable_renew_cert();
      r->set_client_cert_pem(ca.SignRequest(call.renew_cert().csr_pem(), std::chrono::system_clock::now() + lifetime));
      r->set_server_ca_cert_pem(ca.cert_pem());
      // Plain text is enough here: the test of a successful renewal expects exactly these bytes in
      // tenant-ca.pem.
      r->set_tenant_ca_cert_pem("TENANT CA\n");
      return res;
    };
  }

  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  base::Result<wire::CloudBoundResponse> Call(const base::Context& ctx, const wire::CloudBoundCall& call) override {
    // Copied under the lock and run outside it, so an answer that blocks does not stop the test
    // from calling WaitFor, Calls or SetAnswer.
    Answer answer;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer runs, so a wait for a number of calls can end while the latest
      // is still unanswered.
      calls_.push_back(call);
      remaining_.push_back(ctx.Remaining());
      answer = answer_;
      cv_.notify_all();
    }
    return answer(ctx, call);
  }

  void Reconnect() override {
    std::lock_guard lock(mu_);
    ++reconnects_;
    cv_.notify_all();
  }

  int Reconnects() const {
    std::lock_guard lock(mu_);
    return reconnects_;
  }
  std::vector<wire::CloudBoundCall> Calls() const {
    std::lock_guard lock(mu_);
    // Returns a copy, which stays valid while further calls are added.
    return calls_;
  }
  std::vector<std::optional<base::Context::Clock::duration>> Remaining() const {
    std::lock_guard lock(mu_);
    return remaining_;
  }
  // Waits (bounded, for a hung test only) until pred holds over calls and reconnects.
  bool WaitFor(const std::function<bool(size_t calls, int reconnects)>& pred) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held, so it must use its two arguments and not call back into
    // the link, which would deadlock. The result is false if 20 s pass without a match.
    return cv_.wait_for(lock, 20s, [&] { return pred(calls_.size(), reconnects_); });
  }

 private:
  const fakeclaim::SigningCA& ca_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  std::vector<wire::CloudBoundCall> calls_;
  // Runs parallel to calls_: entry i is the time call i had left, or empty when its context had no
  // deadline.
  std::vector<std::optional<base::Context::Clock::duration>> remaining_;
  int reconnects_ = 0;
};

// Collects log lines from any thread. The loggers it hands out write through a pointer to this
// object, so it must outlive whatever still logs to them.
class LogCapture {
 public:
  base::Logger logger() {
    return base::Logger::ToFunction(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        base::LogLevel::kDebug);
  }
  // The lines whose message is msg.
  std::vector<std::string> With(const std::string& msg) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // The closing quote makes this a match on the whole message: "renew: persist" does not find
      // a line whose message merely begins that way.
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A certificate folder holding a client certificate that expires at a chosen time.
class CertFolder {
 public:
  CertFolder() {
    // The process id and test name keep tests that run side by side apart. The name comes from the
    // running test, so a folder can only be made while one is running.
    dir_ = std::filesystem::temp_directory_path() /
           ("renewer_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same id and name may have left, as one test counts the
    // folder's entries.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~CertFolder() { std::filesystem::remove_all(dir_); }

  void Issue(const fakeclaim::SigningCA& ca, std::chrono::system_clock::time_point not_after,
             const std::string& cert_name = "client.crt", const std::string& key_name = "client.key") {
    auto issued = ca.IssueClient("gw-17", not_after);
    WriteFile(dir_ / cert_name, issued.cert_pem);
    WriteFile(dir_ / key_name, issued.key_pem);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace provision::testing
