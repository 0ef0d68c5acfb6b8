// The outbox when the offline buffer is off: every operation succeeds at once
// and keeps nothing.
#pragma once

#include <memory>

#include "internal/outbox/outbox.h"

namespace outbox {

class NoopOutbox final : public Outbox {
 public:
  base::Status Enqueue(const base::Context&, std::string_view, std::string_view) override { return {}; }
  base::Status EnqueueWithPriority(const base::Context&, std::string_view, std::string_view, int64_t) override {
    return {};
  }
  base::Result<std::vector<Message>> DequeueBatch(const base::Context&, int64_t) override {
    return std::vector<Message>{};
  }
  base::Status MarkSent(const base::Context&, std::string_view) override { return {}; }
  base::Status MarkFailed(const base::Context&, std::string_view, std::string_view) override { return {}; }
  // No message and no error: the outbox query then answers "not found".
  base::Result<std::optional<Message>> Status(const base::Context&, std::string_view) override {
    return std::optional<Message>();
  }
  // Every count and the capacity are zero.
  base::Result<outbox::HealthSnapshot> HealthSnapshot(const base::Context&) override {
    return outbox::HealthSnapshot{};
  }
  base::Status Cleanup(const base::Context&) override { return {}; }
  base::Status Close() override { return {}; }
};

inline std::unique_ptr<NoopOutbox> NewNoopOutbox() { return std::make_unique<NoopOutbox>(); }

}  // namespace outbox
