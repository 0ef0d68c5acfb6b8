/*
 * Keeps messages in one SQLite table and moves them through their states. An enqueue inserts a
 * pending row, DequeueBatch lists due rows without claiming them, and MarkSent or MarkFailed
 * records the outcome, a failure either setting the next attempt time or ending in dead_letter.
 * Cleanup expires overdue rows and then deletes finished ones by age and by count. Writes share
 * one connection behind a mutex, while reads borrow connections from an idle pool. The life lock
 * is taken before either of the other two mutexes, and Close takes it exclusively to wait for
 * running operations.
 */
#include "internal/outbox/sqlite_outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "internal/outbox/rfc3339.h"

namespace outbox {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS outbox_messages (
  id TEXT PRIMARY KEY,
  topic TEXT NOT NULL,
  payload BLOB NOT NULL,
  priority INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL DEFAULT 'pending',
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_outbox_status_next ON outbox_messages(status, next_attempt_at);
CREATE INDEX IF NOT EXISTS idx_outbox_expires ON outbox_messages(expires_at);
)sql";

// IMMEDIATE takes the write lock at the start, so a busy database is met here and not halfway
// through, when a transaction that began by reading tries to write.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

constexpr const char* kCountLive =
    "SELECT COUNT(*) FROM outbox_messages WHERE status IN ('pending', 'failed')";
// rowid breaks ties inside one second, so equal records leave in the order
// they came.
constexpr const char* kEvictOne =
    "DELETE FROM outbox_messages WHERE id = (SELECT id FROM outbox_messages"
    " WHERE status = 'pending' AND priority <= ?1 ORDER BY priority ASC, created_at ASC, rowid ASC LIMIT 1)";
// ?5 fills three columns: a new record is due at once, and its created and updated times start out
// equal.
constexpr const char* kInsert =
    "INSERT INTO outbox_messages (id, topic, payload, priority, status, attempt_count, next_attempt_at,"
    " created_at, updated_at, expires_at) VALUES (?1, ?2, ?3, ?4, 'pending', 0, ?5, ?5, ?5, ?6)";

#define MESSAGE_COLUMNS \
  "id, topic, payload, priority, status, attempt_count, next_attempt_at, created_at, expires_at, last_error"
// A record is due from its next attempt time on, but no longer at its expiry time: at 08:30:00 a
// record with next_attempt_at 08:30:00 is taken and one with expires_at 08:30:00 is not. kExpire
// uses the matching <=, so a live record is either still deliverable or ready to expire.
constexpr const char* kDue = "SELECT " MESSAGE_COLUMNS
                             " FROM outbox_messages WHERE status IN ('pending', 'failed')"
                             " AND next_attempt_at <= ?1 AND expires_at > ?1"
                             " ORDER BY priority DESC, created_at ASC, rowid ASC LIMIT ?2";
constexpr const char* kByID = "SELECT " MESSAGE_COLUMNS " FROM outbox_messages WHERE id = ?1";
#undef MESSAGE_COLUMNS

constexpr const char* kMarkSent = "UPDATE outbox_messages SET status = 'sent', updated_at = ?2 WHERE id = ?1";
constexpr const char* kAttempts = "SELECT attempt_count FROM outbox_messages WHERE id = ?1";
constexpr const char* kMarkFailed =
    "UPDATE outbox_messages SET status = ?2, attempt_count = ?3, next_attempt_at = ?4, updated_at = ?5,"
    " last_error = ?6 WHERE id = ?1";

constexpr const char* kCountByStatus = "SELECT status, COUNT(*) FROM outbox_messages GROUP BY status";
// MIN over no rows still yields one row, holding NULL, which HealthSnapshot has to tell from a
// time.
constexpr const char* kOldestPending = "SELECT MIN(created_at) FROM outbox_messages WHERE status = 'pending'";

// updated_at is left alone, so a record untouched for longer than the age limit is expired and
// deleted within one Cleanup.
constexpr const char* kExpire =
    "UPDATE outbox_messages SET status = 'expired' WHERE status IN ('pending', 'failed') AND expires_at <= ?1";
constexpr const char* kDeleteOld =
    "DELETE FROM outbox_messages WHERE status IN ('sent', 'expired', 'dead_letter') AND updated_at < ?1";
constexpr const char* kCountAll = "SELECT COUNT(*) FROM outbox_messages";
// Live records are not candidates, so fewer than ?1 rows may go.
constexpr const char* kDeleteSurplus =
    "DELETE FROM outbox_messages WHERE id IN (SELECT id FROM outbox_messages"
    " WHERE status IN ('sent', 'expired', 'dead_letter') ORDER BY updated_at ASC, rowid ASC LIMIT ?1)";

constexpr int64_t kDefaultRetryBaseMS = 1000;
constexpr int64_t kDefaultCleanupMaxEntries = 10000;
constexpr int64_t kDefaultCleanupMaxAgeSec = 86400;

base::Status contextOK(const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return {};
}

base::Result<std::string> newID() {
  try {
    // One generator per thread, because a generator must not be used by two threads at once
    // without a lock. Anything it throws, on construction or use, becomes an error value.
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (const std::exception& e) {
    return base::Failf("message id: {}", e.what());
  }
}

// A time text that does not parse (a hand-edited or foreign row) reads as the
// zero time rather than failing the whole read, so one bad row cannot stall
// the queue behind it.
Time timeColumn(const Statement& s, int col) { return ParseTime(s.Text(col)).value_or(Time{}); }

base::Result<Message> readMessage(const Statement& s) {
  // The column numbers follow the order of MESSAGE_COLUMNS, so a change to that list must be
  // repeated here. A NULL last_error reads as an empty string.
  Message m;
  m.ID = s.Text(0);
  m.Topic = s.Text(1);
  m.Payload = s.Blob(2);
  m.Priority = s.Int(3);
  const std::string status = s.Text(4);
  const auto parsed = ParseMessageStatus(status);
  // Unlike a bad time, a status word that is not known fails the read, because there is no neutral
  // value to put in its place.
  if (!parsed) return base::Failf("message {}: unknown status {}", m.ID, status);
  m.Status = *parsed;
  m.AttemptCount = s.Int(5);
  m.NextAttemptAt = timeColumn(s, 6);
  m.CreatedAt = timeColumn(s, 7);
  m.ExpiresAt = timeColumn(s, 8);
  m.LastError = s.Text(9);
  return m;
}

// Creates the file readable by the owner only before SQLite sees it; SQLite
// gives its -wal and -shm companions the mode of the database file. Failure
// is left for SQLite to report in its own words.
void createPrivateFile(const std::string& path) {
  // The mode counts only when the file is created. Without O_TRUNC an existing database keeps its
  // contents, and its mode stays as it was.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// Lends out a read connection and returns it to the idle pool when it goes. Declare a lease before
// the statements prepared on it, so they are reset before another thread can pick the connection
// up, and after the life lock, so the connection is back in the pool before Close can empty it.
class SQLiteOutbox::ReaderLease {
 public:
  ReaderLease(SQLiteOutbox* owner, std::unique_ptr<Connection> conn) : owner_(owner), conn_(std::move(conn)) {}
  ReaderLease(ReaderLease&&) = default;
  ~ReaderLease() {
    // A lease that was moved from holds no connection and must not put a null one into the pool.
    if (!conn_) return;
    std::lock_guard lock(owner_->readers_mu_);
    owner_->idle_readers_.push_back(std::move(conn_));
  }
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  SQLiteOutbox* owner_;
  std::unique_ptr<Connection> conn_;
};

base::Result<std::unique_ptr<SQLiteOutbox>> NewSQLiteOutbox(const config::OfflineBufferConfig& cfg,
                                                            base::Logger logger, SQLiteOutboxOptions opts) {
  // Must come before Connection::Open, which would create a missing file with SQLite's own default
  // mode.
  createPrivateFile(cfg.Path);
  auto writer = Connection::Open(cfg.Path, opts.busy_timeout_ms);
  if (!writer) return base::FailWrap("open sqlite", writer.error());
  // The schema uses IF NOT EXISTS throughout, so running it on each start leaves an existing table
  // and its rows as they are.
  if (auto st = (*writer)->Exec(kSchema); !st) return base::FailWrap("migrate", st.error());
  return std::unique_ptr<SQLiteOutbox>(new SQLiteOutbox(cfg, std::move(logger), std::move(opts), std::move(*writer)));
}

SQLiteOutbox::SQLiteOutbox(const config::OfflineBufferConfig& cfg, base::Logger logger, SQLiteOutboxOptions opts,
                           std::unique_ptr<Connection> writer)
    : cfg_(cfg), logger_(std::move(logger)), opts_(std::move(opts)), writer_(std::move(writer)) {}

SQLiteOutbox::~SQLiteOutbox() { (void)Close(); }

Time SQLiteOutbox::now() const {
  const auto t = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  // Stored times have whole seconds, so the clock is cut to the same step before it is compared
  // with them.
  return std::chrono::floor<std::chrono::seconds>(t);
}

base::Result<SQLiteOutbox::ReaderLease> SQLiteOutbox::reader() {
  {
    std::lock_guard lock(readers_mu_);
    if (!idle_readers_.empty()) {
      auto conn = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return ReaderLease(this, std::move(conn));
    }
  }
  // Opened outside readers_mu_, so a slow open does not hold up readers that could take or return
  // an idle connection. The pool grows to the largest number of reads that ran at the same time.
  auto conn = Connection::Open(cfg_.Path, opts_.busy_timeout_ms);
  if (!conn) return std::unexpected(conn.error());
  return ReaderLease(this, std::move(*conn));
}

int64_t SQLiteOutbox::RetryDelayMS(int64_t base_ms, int64_t max_ms, int64_t attempt) {
  if (base_ms < 0) base_ms = kDefaultRetryBaseMS;
  const int shift = static_cast<int>(std::clamp<int64_t>(attempt, 0, 20));
  // The test comes before the shift because the shifted value might not fit. At attempt 20 the
  // largest base that still fits is 8796093022207; anything above it becomes the int64 maximum. An
  // ordinary case: base 1000 at attempt 6 gives 64000, which a maximum of 60000 then cuts to
  // 60000.
  const int64_t scaled = base_ms > (std::numeric_limits<int64_t>::max() >> shift)
                             ? std::numeric_limits<int64_t>::max()
                             : base_ms << shift;
  // The outer max turns a negative max_ms into no wait at all.
  return std::max<int64_t>(0, std::min(max_ms, scaled));
}

base::Status SQLiteOutbox::Enqueue(const base::Context& ctx, std::string_view topic, std::string_view payload) {
  return EnqueueWithPriority(ctx, topic, payload, 1);
}

// Deletes at most one record, the oldest of the lowest-priority pending ones, so a queue already
// above its capacity is not brought back under it. It must run inside the caller's transaction,
// which restores the deleted record when the insert fails.
base::Status SQLiteOutbox::makeRoom(Connection& w, int64_t priority) {
  int64_t live = 0;  // a failing count is taken as 0
  // Counting every row is cheap (SQLite sums b-tree pages), counting the
  // live ones steps through each of them; when all rows together stay below
  // the capacity the live ones do too.
  bool below = false;
  // A failure here only leaves below at false, and the exact count of live records then decides.
  if (auto all = w.Prepare(kCountAll)) {
    if (auto row = all->Step(); row && *row) below = all->Int(0) < cfg_.MaxMessages;
  }
  if (below) return {};
  if (auto count = w.Prepare(kCountLive)) {
    if (auto row = count->Step(); row && *row) live = count->Int(0);
  }
  if (live < cfg_.MaxMessages) return {};
  auto evict = w.Prepare(kEvictOne);
  if (!evict) return std::unexpected(evict.error());
  evict->BindInt(1, priority);
  if (auto st = evict->Run(); !st) return st;
  // The count belongs to the delete just run on this connection, which holds because the caller
  // has write_mu_. Zero means that no pending record has a priority at or below the new one;
  // failed records take up room but cannot be evicted.
  if (sqlite3_changes(w.handle()) == 0) {
    return base::Failf("outbox at capacity ({} messages), cannot evict for priority {}", cfg_.MaxMessages, priority);
  }
  return {};
}

base::Status SQLiteOutbox::EnqueueWithPriority(const base::Context& ctx, std::string_view topic,
                                               std::string_view payload, int64_t priority) {
  if (auto st = contextOK(ctx); !st) return st;
  // Needs no database, so it is done before the locks are taken.
  auto id = newID();
  if (!id) return std::unexpected(id.error());

  std::shared_lock life(life_mu_);
  if (closed_) return base::Fail("outbox closed");
  std::lock_guard lock(write_mu_);
  Connection& w = *writer_;
  // Read under write_mu_, so with a clock that does not go back, creation times rise in the order
  // the rows are inserted.
  const Time t = now();
  const std::string created = FormatTime(t);
  const std::string expires = FormatTime(AddSeconds(t, cfg_.DefaultTTLSec));

  // Making room and inserting share one transaction, so a failed insert
  // never costs an evicted record and the two cost one commit.
  auto begin = w.Prepare(kBegin);
  if (!begin) return std::unexpected(begin.error());
  if (auto st = begin->Run(); !st) return st;
  // Hands on the error that caused the rollback. A failure of the rollback itself is dropped,
  // since SQLite may already have ended the transaction on its own.
  auto rollback = [&w](base::Error err) -> base::Status {
    if (auto rb = w.Prepare(kRollback)) (void)rb->Run();
    return std::unexpected(std::move(err));
  };

  if (auto st = makeRoom(w, priority); !st) return rollback(st.error());
  auto insert = w.Prepare(kInsert);
  if (!insert) return rollback(insert.error());
  insert->BindText(1, *id);
  insert->BindText(2, topic);
  insert->BindBlob(3, payload);
  insert->BindInt(4, priority);
  insert->BindText(5, created);
  insert->BindText(6, expires);
  if (auto st = insert->Run(); !st) return rollback(st.error());
  auto commit = w.Prepare(kCommit);
  if (!commit) return rollback(commit.error());
  // A commit that fails because the database is busy leaves the transaction open. Without the
  // rollback the shared writer would stay inside it, and the next BEGIN would fail.
  if (auto st = commit->Run(); !st) return rollback(st.error());
  return {};
}

// Reading claims nothing: until a record is marked, another call, even one running at the same
// time, can return it again. A batch size of zero or less gives an empty list before the closed
// check.
base::Result<std::vector<Message>> SQLiteOutbox::DequeueBatch(const base::Context& ctx, int64_t n) {
  if (auto st = contextOK(ctx); !st) return std::unexpected(st.error());
  std::vector<Message> out;
  if (n <= 0) return out;
  std::shared_lock life(life_mu_);
  if (closed_) return base::Fail("outbox closed");
  auto r = reader();
  if (!r) return std::unexpected(r.error());
  auto q = (*r)->Prepare(kDue);
  if (!q) return std::unexpected(q.error());
  q->BindText(1, FormatTime(now()));
  q->BindInt(2, n);
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto m = readMessage(*q);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
}

// An id that matches no row is still a success, because an update of zero rows is no error to
// SQLite. The former status is not looked at.
base::Status SQLiteOutbox::MarkSent(const base::Context& ctx, std::string_view id) {
  if (auto st = contextOK(ctx); !st) return st;
  std::shared_lock life(life_mu_);
  if (closed_) return base::Fail("outbox closed");
  std::lock_guard lock(write_mu_);
  auto u = writer_->Prepare(kMarkSent);
  if (!u) return std::unexpected(u.error());
  u->BindText(1, id);
  u->BindText(2, FormatTime(now()));
  return u->Run();
}

// Reads the attempt count, derives the next state from it and writes both back. write_mu_ is held
// across the two statements, so two failures reported through this object cannot count from the
// same old value.
base::Status SQLiteOutbox::MarkFailed(const base::Context& ctx, std::string_view id, std::string_view error_text) {
  if (auto st = contextOK(ctx); !st) return st;
  std::shared_lock life(life_mu_);
  if (closed_) return base::Fail("outbox closed");
  std::lock_guard lock(write_mu_);
  Connection& w = *writer_;

  int64_t attempts = 0;  // a missing record reads as 0
  {
    // The block resets this query, and so ends its read, before the update is prepared.
    auto q = w.Prepare(kAttempts);
    if (!q) return std::unexpected(q.error());
    q->BindText(1, id);
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) attempts = q->Int(0);
  }
  const int64_t count = attempts == std::numeric_limits<int64_t>::max() ? attempts : attempts + 1;
  // count already includes this failure, so with a base of 1000 ms the first wait is 2000 ms, not
  // 1000.
  const int64_t delay_ms = RetryDelayMS(cfg_.RetryBaseMS, cfg_.RetryMaxMS, count);
  // The clock is read directly instead of through now(), which would drop the fraction needed
  // below.
  const auto t = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  const Time tsec = std::chrono::floor<std::chrono::seconds>(t);
  // Whole seconds of the delay, plus the carry from the current fraction, so
  // the stored time is the truncation of now + delay.
  const int64_t frac_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - tsec).count();
  // A delay of 1500 ms at 0.7 s past the second gives 1 + (500 + 700) / 1000 = 2 whole seconds, as
  // 0.7 + 1.5 = 2.2. Splitting the delay first keeps the sum from overflowing when delay_ms is
  // near the int64 maximum.
  const int64_t delay_s = delay_ms / 1000 + (delay_ms % 1000 + frac_ms) / 1000;
  // With MaxAttempts 20, the 19th failure still leaves the record failed and the 20th makes it a
  // dead letter. The next attempt time is written either way, but kDue no longer selects a dead
  // letter.
  const MessageStatus status = count < cfg_.MaxAttempts ? MessageStatus::kFailed : MessageStatus::kDeadLetter;

  auto u = w.Prepare(kMarkFailed);
  if (!u) return std::unexpected(u.error());
  u->BindText(1, id);
  u->BindText(2, MessageStatusName(status));
  u->BindInt(3, count);
  u->BindText(4, FormatTime(AddSeconds(tsec, delay_s)));
  u->BindText(5, FormatTime(tsec));
  u->BindText(6, error_text);
  return u->Run();
}

base::Result<std::optional<Message>> SQLiteOutbox::Status(const base::Context& ctx, std::string_view id) {
  if (auto st = contextOK(ctx); !st) return std::unexpected(st.error());
  std::shared_lock life(life_mu_);
  if (closed_) return base::Fail("outbox closed");
  auto r = reader();
  if (!r) return std::unexpected(r.error());
  auto q = (*r)->Prepare(kByID);
  if (!q) return std::unexpected(q.error());
  q->BindText(1, id);
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  // A missing record is reported as the ErrNoRows error, so a successful result here holds a
  // message.
  if (!*row) return base::Fail(ErrNoRows());
  auto m = readMessage(*q);
  if (!m) return std::unexpected(m.error());
  return std::optional<Message>(std::move(*m));
}

// The counts and the oldest age come from two separate reads, so a write that lands between them
// may show in one and not in the other.
base::Result<outbox::HealthSnapshot> SQLiteOutbox::HealthSnapshot(const base::Context& ctx) {
  if (auto st = contextOK(ctx); !st) return std::unexpected(st.error());
  std::shared_lock life(life_mu_);
  if (closed_) return base::Fail("outbox closed");
  auto r = reader();
  if (!r) return std::unexpected(r.error());

  outbox::HealthSnapshot s;
  s.Capacity = cfg_.MaxMessages;
  {
    auto q = (*r)->Prepare(kCountByStatus);
    if (!q) return std::unexpected(q.error());
    for (;;) {
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const int64_t n = q->Int(1);
      // Added before the status is parsed, so rows with an unknown status count in the total
      // although no field of their own shows them.
      s.Total += n;
      const auto status = ParseMessageStatus(q->Text(0));
      if (!status) continue;
      switch (*status) {
        case MessageStatus::kPending: s.Pending = n; break;
        case MessageStatus::kFailed: s.Failed = n; break;
        case MessageStatus::kSent: s.Sent = n; break;
        case MessageStatus::kExpired: s.Expired = n; break;
        case MessageStatus::kDeadLetter: s.DeadLetter = n; break;
      }
    }
  }
  // The age is optional: a failing query, a NULL minimum or a text that does not parse leaves it
  // unset and keeps the counts.
  if (auto q = (*r)->Prepare(kOldestPending)) {
    if (auto row = q->Step(); row && *row && !q->IsNull(0)) {
      if (const auto oldest = ParseTime(q->Text(0))) {
        // A clock that went back must not show a negative age.
        s.OldestPendingAgeSec = std::max<int64_t>(0, (now() - *oldest).count());
      }
    }
  }
  return s;
}

// Each of the three statements commits by itself, so an error in a later step keeps the work of
// the earlier ones. Expiry runs first because it makes overdue records eligible for the two
// deletes that follow.
base::Status SQLiteOutbox::Cleanup(const base::Context& ctx) {
  if (auto st = contextOK(ctx); !st) return st;
  std::shared_lock life(life_mu_);
  if (closed_) return base::Fail("outbox closed");
  std::lock_guard lock(write_mu_);
  Connection& w = *writer_;
  const Time t = now();

  auto expire = w.Prepare(kExpire);
  if (!expire) return std::unexpected(expire.error());
  expire->BindText(1, FormatTime(t));
  if (auto st = expire->Run(); !st) return st;

  const int64_t max_age = cfg_.CleanupMaxAgeSec > 0 ? cfg_.CleanupMaxAgeSec : kDefaultCleanupMaxAgeSec;
  auto old = w.Prepare(kDeleteOld);
  if (!old) return std::unexpected(old.error());
  // AddSeconds clamps, so a huge age limit gives the earliest time text and the delete finds
  // nothing older, instead of wrapping into the future.
  old->BindText(1, FormatTime(AddSeconds(t, -max_age)));
  if (auto st = old->Run(); !st) return st;

  const int64_t cap = cfg_.CleanupMaxEntries > 0 ? cfg_.CleanupMaxEntries : kDefaultCleanupMaxEntries;
  int64_t total = 0;  // a failing count is taken as 0
  if (auto count = w.Prepare(kCountAll)) {
    if (auto row = count->Step(); row && *row) total = count->Int(0);
  }
  if (total <= cap) return {};
  auto surplus = w.Prepare(kDeleteSurplus);
  if (!surplus) return std::unexpected(surplus.error());
  // With 10005 rows and a cap of 10000, the five finished records with the oldest update times go.
  surplus->BindInt(1, total - cap);
  return surplus->Run();
}

base::Status SQLiteOutbox::Close() {
  // Waits until running operations have released their shared lock. Their leases end before that,
  // so the pool then holds every read connection and clearing it closes them.
  std::unique_lock life(life_mu_);
  if (closed_) return {};
  closed_ = true;
  std::lock_guard lock(write_mu_);
  std::lock_guard readers(readers_mu_);
  idle_readers_.clear();
  writer_.reset();
  return {};
}

}  // namespace outbox
