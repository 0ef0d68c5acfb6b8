/*
 * Keeps text values in one SQLite table, keyed by app id and key. Open creates the table and hands
 * out the store. Get, Set and Delete then follow one path: check the arguments, take the mutex
 * through acquire, prepare a statement, bind and run it. Close takes the same mutex and drops the
 * connection, and from then on acquire turns callers away.
 */
#include "internal/edgeapp/state_store.h"

#include <chrono>

#include "internal/outbox/sqlite_db.h"

namespace edgeapp {

namespace {

// Runs at every Open, so IF NOT EXISTS leaves the table and rows of an earlier run untouched. The
// primary key is also the conflict target that kSet names.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS bundle_state (
  bundle_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (bundle_id, key)
);
)sql";
constexpr const char* kGet = "SELECT value FROM bundle_state WHERE bundle_id = ? AND key = ?";
// Writing an existing pair replaces its value and time: "one" then "two" under the same app and
// key leaves one row holding "two".
constexpr const char* kSet =
    "INSERT INTO bundle_state (bundle_id, key, value, updated_at) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (bundle_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
constexpr const char* kDelete = "DELETE FROM bundle_state WHERE bundle_id = ? AND key = ?";

base::Status CheckArgs(const std::string& edgeAppID, const std::string& key) {
  if (edgeAppID.empty()) return base::Fail("edgeAppID is required");
  if (key.empty()) return base::Fail("key is required");
  return {};
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SQLiteStateStore::SQLiteStateStore(std::unique_ptr<outbox::Connection> db) : db_(std::move(db)) {}
// Defined here because the header only forward-declares Connection, and unique_ptr needs the
// complete type to delete it.
SQLiteStateStore::~SQLiteStateStore() = default;

base::Result<std::shared_ptr<SQLiteStateStore>> SQLiteStateStore::Open(const std::string& path) {
  auto db = outbox::Connection::Open(path, 5000);
  if (!db) return base::FailWrap("open state db", db.error());
  if (auto st = (*db)->Exec(kSchema); !st) return base::FailWrap("migrate", st.error());
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<SQLiteStateStore>(new SQLiteStateStore(std::move(*db)));
}

base::Result<std::unique_lock<std::timed_mutex>> SQLiteStateStore::acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_, std::defer_lock);
  // Waits in 5 ms slices so that a caller whose context ends soon notices and gives up.
  while (!lock.try_lock_for(std::chrono::milliseconds(5))) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
  }
  // Checked again with the lock held: a free mutex skips the loop body, and an ended context must
  // still fail.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (!db_) return base::Fail("state store is closed");
  return lock;
}

base::Result<std::optional<std::string>> SQLiteStateStore::Get(const base::Context& ctx, const std::string& edgeAppID,
                                                               const std::string& key) {
  if (auto st = CheckArgs(edgeAppID, key); !st) return std::unexpected(st.error());
  auto lock = acquire(ctx);
  if (!lock) return std::unexpected(lock.error());
  // Declared after the lock, so the statement is destroyed before the mutex is released.
  auto stmt = db_->Prepare(kGet);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindText(1, edgeAppID);
  stmt->BindText(2, key);
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  // A successful step without a row means the key is absent, which is not an error.
  if (!*row) return std::nullopt;
  return stmt->Text(0);
}

base::Status SQLiteStateStore::Set(const base::Context& ctx, const std::string& edgeAppID, const std::string& key,
                                   const std::string& value) {
  if (auto st = CheckArgs(edgeAppID, key); !st) return st;
  auto lock = acquire(ctx);
  if (!lock) return std::unexpected(lock.error());
  auto stmt = db_->Prepare(kSet);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindText(1, edgeAppID);
  stmt->BindText(2, key);
  stmt->BindText(3, value);
  stmt->BindInt(4, NowNanos());
  return stmt->Run();
}

base::Status SQLiteStateStore::Delete(const base::Context& ctx, const std::string& edgeAppID,
                                      const std::string& key) {
  if (auto st = CheckArgs(edgeAppID, key); !st) return st;
  auto lock = acquire(ctx);
  if (!lock) return std::unexpected(lock.error());
  auto stmt = db_->Prepare(kDelete);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindText(1, edgeAppID);
  stmt->BindText(2, key);
  return stmt->Run();
}

base::Status SQLiteStateStore::Close() {
  // Waits for a running operation without any time limit. A second Close finds db_ null and still
  // succeeds.
  std::lock_guard lock(mu_);
  db_.reset();
  return {};
}

}  // namespace edgeapp
