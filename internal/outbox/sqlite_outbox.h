// The outbox in an SQLite database file (write-ahead log, busy time-out
// 5000 ms). Records survive restarts and crashes: an enqueue that returned
// success is committed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/log.h"
#include "internal/config/config.h"
#include "internal/outbox/outbox.h"
#include "internal/outbox/sqlite_db.h"

namespace outbox {

struct SQLiteOutboxOptions {
  int busy_timeout_ms = 5000;
  // The wall clock; tests set their own.
  std::function<std::chrono::system_clock::time_point()> now;
};

class SQLiteOutbox final : public Outbox {
 public:
  ~SQLiteOutbox() override;

  base::Status Enqueue(const base::Context& ctx, std::string_view topic, std::string_view payload) override;
  base::Status EnqueueWithPriority(const base::Context& ctx, std::string_view topic, std::string_view payload,
                                   int64_t priority) override;
  base::Result<std::vector<Message>> DequeueBatch(const base::Context& ctx, int64_t n) override;
  base::Status MarkSent(const base::Context& ctx, std::string_view id) override;
  base::Status MarkFailed(const base::Context& ctx, std::string_view id, std::string_view error_text) override;
  base::Result<std::optional<Message>> Status(const base::Context& ctx, std::string_view id) override;
  base::Result<outbox::HealthSnapshot> HealthSnapshot(const base::Context& ctx) override;
  base::Status Cleanup(const base::Context& ctx) override;
  base::Status Close() override;

  // The wait before the next attempt after the attempt-th failure:
  // min(max, base x 2^min(attempt, 20)) milliseconds, saturating, never
  // negative; a negative base counts as the default 1000 ms.
  static int64_t RetryDelayMS(int64_t base_ms, int64_t max_ms, int64_t attempt);

 private:
  friend base::Result<std::unique_ptr<SQLiteOutbox>> NewSQLiteOutbox(const config::OfflineBufferConfig&,
                                                                     base::Logger, SQLiteOutboxOptions);
  SQLiteOutbox(const config::OfflineBufferConfig& cfg, base::Logger logger, SQLiteOutboxOptions opts,
               std::unique_ptr<Connection> writer);

  class ReaderLease;
  base::Result<ReaderLease> reader();
  Time now() const;
  base::Status makeRoom(Connection& w, int64_t priority);

  const config::OfflineBufferConfig cfg_;
  const base::Logger logger_;
  const SQLiteOutboxOptions opts_;

  // Held shared by every operation and exclusively by Close, so Close never
  // pulls a connection from under a running statement.
  std::shared_mutex life_mu_;
  bool closed_ = false;

  // Writes go through one connection: SQLite admits one writer at a time
  // anyway, and waiting on a mutex is far cheaper than its busy handler.
  std::mutex write_mu_;
  std::unique_ptr<Connection> writer_;

  // Reads use connections of their own, so health queries do not wait for
  // writes (the write-ahead log lets readers run beside the writer).
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;
};

// Opens the database at cfg.Path (created when missing, readable by the owner
// only; its folder must exist) and creates the schema when absent. Errors:
// "open sqlite: %w", "migrate: %w".
base::Result<std::unique_ptr<SQLiteOutbox>> NewSQLiteOutbox(const config::OfflineBufferConfig& cfg,
                                                            base::Logger logger, SQLiteOutboxOptions opts = {});

}  // namespace outbox
