// Test doubles shared by the replay tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/outbox/outbox.h"

namespace actorsys::fakes {

// An outbox in memory that records what replay asks of it. Records are due
// until marked; failures can be injected per operation.
class FakeOutbox : public outbox::Outbox {
 public:
  // Mutable so that the const readers Calls and DueCount can lock it too. The constructor fills
  // due without it, since no other thread can know the object yet.
  mutable std::mutex mu;  // the actor calls from its own thread
  // FakeOutbox(2) starts with r0 and r1 due, in that order; zero or a negative n starts empty.
  explicit FakeOutbox(int n) {
    for (int i = 0; i < n; ++i) {
      outbox::Message m;
      m.ID = "r" + std::to_string(i);
      m.Topic = "edgeApp.event";
      m.Payload = "payload-" + std::to_string(i);
      due.push_back(std::move(m));
    }
  }

  // Reports success but neither stores nor logs the message, so it shows up in neither due nor
  // calls.
  base::Status Enqueue(const base::Context&, std::string_view, std::string_view) override { return {}; }
  base::Status EnqueueWithPriority(const base::Context&, std::string_view, std::string_view, int64_t) override {
    return {};
  }
  // Logs the call before the injected failure is checked, so failed attempts show in calls as
  // well. Records are copied out and stay due: a second call returns the same ones unless MarkSent
  // came between.
  base::Result<std::vector<outbox::Message>> DequeueBatch(const base::Context&, int64_t n) override {
    std::lock_guard lock(mu);
    calls.push_back("dequeue " + std::to_string(n));
    if (dequeueError) return base::Fail(*dequeueError);
    std::vector<outbox::Message> out;
    for (const auto& m : due) {
      if (static_cast<int64_t>(out.size()) == n) break;
      out.push_back(m);
    }
    return out;
  }
  // An injected failure leaves the record due, so the next batch contains it again. An unknown id
  // removes nothing and still succeeds.
  base::Status MarkSent(const base::Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    calls.push_back("sent " + std::string(id));
    if (markSentError) return base::Fail(*markSentError);
    std::erase_if(due, [&](const outbox::Message& m) { return m.ID == id; });
    return {};
  }
  // Only logs; the record stays due whether or not a failure is injected.
  base::Status MarkFailed(const base::Context&, std::string_view id, std::string_view text) override {
    std::lock_guard lock(mu);
    calls.push_back("failed " + std::string(id) + " " + std::string(text));
    if (markFailedError) return base::Fail(*markFailedError);
    return {};
  }
  base::Result<std::optional<outbox::Message>> Status(const base::Context&, std::string_view) override {
    return std::optional<outbox::Message>();
  }
  base::Result<outbox::HealthSnapshot> HealthSnapshot(const base::Context&) override {
    return outbox::HealthSnapshot{};
  }
  base::Status Cleanup(const base::Context&) override {
    std::lock_guard lock(mu);
    calls.push_back("cleanup");
    if (cleanupError) return base::Fail(*cleanupError);
    return {};
  }
  base::Status Close() override { return {}; }

  // Returns a copy made under the lock, so a test can walk it while the actor goes on appending.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu);
    return calls;
  }
  size_t DueCount() const {
    std::lock_guard lock(mu);
    return due.size();
  }

  std::vector<outbox::Message> due;
  std::vector<std::string> calls;
  // An empty optional means success. A set error is not used up: the operation fails on each call
  // until the test resets it.
  std::optional<base::Error> dequeueError, markSentError, markFailedError, cleanupError;
};

}  // namespace actorsys::fakes
