// Small persistent key/value state per edge app, kept in SQLite
// ("edge-app-state.sqlite3"). State belongs to an app id, not a version: it
// survives restarts, new versions and the app's removal.
//
// One connection serves every caller, one at a time; a caller waits for it
// until its context ends. Safe for concurrent use; Close only once every
// caller is done.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace outbox {
class Connection;
}

namespace edgeapp {

class StateStore {
 public:
  virtual ~StateStore() = default;
  // nullopt when the key was never set (or was deleted).
  virtual base::Result<std::optional<std::string>> Get(const base::Context& ctx, const std::string& edgeAppID,
                                                       const std::string& key) = 0;
  virtual base::Status Set(const base::Context& ctx, const std::string& edgeAppID, const std::string& key,
                           const std::string& value) = 0;
  virtual base::Status Delete(const base::Context& ctx, const std::string& edgeAppID, const std::string& key) = 0;
  virtual base::Status Close() = 0;
};

class SQLiteStateStore final : public StateStore {
 public:
  // "open state db: %w", "migrate: %w".
  static base::Result<std::shared_ptr<SQLiteStateStore>> Open(const std::string& path);
  ~SQLiteStateStore() override;

  base::Result<std::optional<std::string>> Get(const base::Context& ctx, const std::string& edgeAppID,
                                               const std::string& key) override;
  base::Status Set(const base::Context& ctx, const std::string& edgeAppID, const std::string& key,
                   const std::string& value) override;
  base::Status Delete(const base::Context& ctx, const std::string& edgeAppID, const std::string& key) override;
  // Later calls answer "state store is closed".
  base::Status Close() override;

 private:
  explicit SQLiteStateStore(std::unique_ptr<outbox::Connection> db);
  // Takes the connection, or the context's error.
  base::Result<std::unique_lock<std::timed_mutex>> acquire(const base::Context& ctx);

  std::timed_mutex mu_;
  std::unique_ptr<outbox::Connection> db_;  // guarded by mu_; null once closed
};

}  // namespace edgeapp
