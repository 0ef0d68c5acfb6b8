/*
 * Runs the SQLite outbox against real database files, and checks the retry delay, JSON and
 * time-text helpers and the no-op outbox beside it. The fixture gives each test a folder of its
 * own and a clock that moves only when told to, so due times and ages come out exact. Calling
 * open() builds the outbox and with it the table that insertRows, column, idOf and allIDs rely on.
 * Those helpers reach the same file over separate connections, to set up or inspect states behind
 * the outbox's back.
 */
#include "internal/outbox/sqlite_outbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/outbox/noop_outbox.h"
#include "internal/outbox/rfc3339.h"

namespace outbox {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A whole second, so fractions arise only where a test advances the clock by milliseconds. Several
// tests compare against its text, 2025-03-01T08:30:00Z.
const Time kStart = sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(8) + std::chrono::minutes(30);

// The outbox copies its settings when it is built, so a test that wants other values must change
// cfg_ before open().
config::OfflineBufferConfig defaults(const std::string& path) {
  config::OfflineBufferConfig c;
  c.Enabled = true;
  c.Path = path;
  c.MaxMessages = 10000;
  c.DefaultTTLSec = 86400;
  c.RetryBaseMS = 1000;
  c.RetryMaxMS = 60000;
  c.MaxAttempts = 20;
  c.FlushBatchSize = 10;
  c.CleanupIntervalSec = 600;
  c.CleanupMaxEntries = 10000;
  c.CleanupMaxAgeSec = 86400;
  return c;
}

// A row written straight into the table, for states the API reaches only
// slowly (thousands of records, old update times, foreign statuses).
struct Row {
  std::string id;
  // The defaults describe a pending record that is due at kStart and expires a day later, so a
  // test names only the fields that matter to it.
  int64_t priority = 1;
  std::string status = "pending";
  Time created = kStart;
  Time next = kStart;
  Time expires = kStart + seconds(86400);
  Time updated = kStart;
  std::string topic = "edgeApp.event";
};

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
bool isUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a missing dash at one of the four places and for a dash anywhere else.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  // Position 14 holds the version digit. Position 19 starts with the variant bits 10, which leaves
  // 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

class SQLiteOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("outbox_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = defaults((dir_ / "controller-outbox.sqlite3").string());
    // The clock is kept as a plain count of system_clock ticks, so it can sit in an atomic that
    // threads read while a test runs.
    clock_->store(system_clock::time_point(kStart).time_since_epoch().count());
  }
  void TearDown() override {
    // The outbox closes its database before the folder under it is removed.
    ob_.reset();
    fs::remove_all(dir_);
  }

  // Drops the previous outbox first, so a second call acts like a restart on the same file. cfg_
  // and busy_timeout_ms_ take effect only here.
  SQLiteOutbox& open() {
    ob_.reset();
    SQLiteOutboxOptions opts;
    opts.busy_timeout_ms = busy_timeout_ms_;
    // The function holds its own share of the counter, so setNow and advance also act on an outbox
    // that is already open.
    opts.now = [c = clock_] { return system_clock::time_point(system_clock::duration(c->load())); };
    auto ob = NewSQLiteOutbox(cfg_, base::Logger(), opts);
    EXPECT_TRUE(ob) << ob.error().Text();
    ob_ = std::move(*ob);
    return *ob_;
  }

  void setNow(system_clock::time_point t) { clock_->store(t.time_since_epoch().count()); }
  void advance(system_clock::duration d) { clock_->fetch_add(d.count()); }

  std::unique_ptr<Connection> raw() {
    auto c = Connection::Open(cfg_.Path, 5000);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }

  // Writes past the capacity check and the clock. The order of the rows matters, because it sets
  // the rowid that breaks ties between equal creation times. One transaction covers the whole
  // list, as a commit for each of ten thousand rows would be slow.
  void insertRows(const std::vector<Row>& rows) {
    auto db = raw();
    ASSERT_TRUE(db->Exec("BEGIN"));
    for (const Row& r : rows) {
      // The literal keeps one address, so each round after the first reuses the cached statement;
      // s goes at the end of the round, which resets it for the next.
      auto s = db->Prepare(
          "INSERT INTO outbox_messages (id, topic, payload, priority, status, attempt_count, next_attempt_at,"
          " created_at, updated_at, expires_at) VALUES (?1, ?2, x'00', ?3, ?4, 0, ?5, ?6, ?7, ?8)");
      ASSERT_TRUE(s);
      s->BindText(1, r.id);
      s->BindText(2, r.topic);
      s->BindInt(3, r.priority);
      s->BindText(4, r.status);
      s->BindText(5, FormatTime(r.next));
      s->BindText(6, FormatTime(r.created));
      s->BindText(7, FormatTime(r.updated));
      s->BindText(8, FormatTime(r.expires));
      ASSERT_TRUE(s->Run());
    }
    ASSERT_TRUE(db->Exec("COMMIT"));
  }

  // Returns the first column of the row as text. The query must be a literal, since Prepare uses
  // its address as the key, and must take the id as ?1.
  std::string column(const std::string& id, const char* sql_of_id) {
    auto db = raw();
    auto s = db->Prepare(sql_of_id);
    EXPECT_TRUE(s);
    s->BindText(1, id);
    auto row = s->Step();
    EXPECT_TRUE(row && *row) << id;
    return s->Text(0);
  }

  std::vector<std::string> ids(const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.ID);
    return out;
  }

  std::vector<std::string> allIDs() {
    auto db = raw();
    // Sorted by id, so two lists can be compared directly whatever order the rows were inserted
    // in.
    auto s = db->Prepare("SELECT id FROM outbox_messages ORDER BY id");
    std::vector<std::string> out;
    while (auto row = s->Step()) {
      if (!*row) break;
      out.push_back(s->Text(0));
    }
    return out;
  }

  // The id of the only record carrying payload p.
  std::string idOf(const std::string& p) {
    auto db = raw();
    auto s = db->Prepare("SELECT id FROM outbox_messages WHERE payload = ?1");
    // SQLite does not treat a blob and a text as equal, so finding the row also shows that the
    // payload was stored as a blob.
    s->BindBlob(1, p);
    auto row = s->Step();
    EXPECT_TRUE(row && *row) << p;
    return s->Text(0);
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  config::OfflineBufferConfig cfg_;
  int busy_timeout_ms_ = 5000;
  std::shared_ptr<std::atomic<system_clock::rep>> clock_ = std::make_shared<std::atomic<system_clock::rep>>(0);
  std::unique_ptr<SQLiteOutbox> ob_;
};

// Compares the created table with the expected columns and indexes through SQLite's own catalogue,
// then checks the file modes and a reopen.
TEST_F(SQLiteOutboxTest, NewDatabaseHasTheSchemaAndPrivateFiles) {
  SQLiteOutbox& ob = open();
  auto h = ob.HealthSnapshot(ctx_);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Total, 0);
  EXPECT_EQ(h->Pending + h->Failed + h->Sent + h->Expired + h->DeadLetter, 0);
  EXPECT_EQ(h->Capacity, 10000);
  // With nothing pending there is no age at all, which is not the same as an age of zero.
  EXPECT_FALSE(h->OldestPendingAgeSec);
  auto due = ob.DequeueBatch(ctx_, 10);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());

  auto db = raw();
  struct Column {
    std::string name, type;
    bool notnull;
    std::string dflt;
    bool pk;
  };
  // SQLite does not imply NOT NULL for a TEXT primary key, so id is listed without it. Defaults
  // are given as SQL source, which is why 'pending' keeps its quotes.
  const std::vector<Column> want = {
      {"id", "TEXT", false, "", true},
      {"topic", "TEXT", true, "", false},
      {"payload", "BLOB", true, "", false},
      {"priority", "INTEGER", true, "1", false},
      {"status", "TEXT", true, "'pending'", false},
      {"attempt_count", "INTEGER", true, "0", false},
      {"next_attempt_at", "TEXT", true, "", false},
      {"created_at", "TEXT", true, "", false},
      {"updated_at", "TEXT", true, "", false},
      {"expires_at", "TEXT", true, "", false},
      {"last_error", "TEXT", false, "", false},
  };
  auto info = db->Prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('outbox_messages')");
  ASSERT_TRUE(info);
  std::vector<Column> got;
  while (auto row = info->Step()) {
    if (!*row) break;
    // A column without a default yields NULL here, and Text turns that into the empty string used
    // in the expected list.
    got.push_back({info->Text(0), info->Text(1), info->Int(2) != 0, info->Text(3), info->Int(4) != 0});
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type) << want[i].name;
    EXPECT_EQ(got[i].notnull, want[i].notnull) << want[i].name;
    EXPECT_EQ(got[i].dflt, want[i].dflt) << want[i].name;
    EXPECT_EQ(got[i].pk, want[i].pk) << want[i].name;
  }

  const std::pair<const char*, const char*> indexes[] = {
      {"idx_outbox_status_next", "status,next_attempt_at"},
      {"idx_outbox_expires", "expires_at"},
  };
  for (const auto& [name, cols] : indexes) {
    // An index on the same columns in another order would serve other queries, so the names are
    // joined by their position in the index.
    auto q = db->Prepare("SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info(?1) ORDER BY seqno)");
    ASSERT_TRUE(q);
    q->BindText(1, name);
    auto row = q->Step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(q->Text(0), cols) << name;
  }
  auto mode = db->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");

  // The database may hold proxied requests with their credentials.
  ASSERT_TRUE(ob.Enqueue(ctx_, "trellan/proxy", "Authorization: Bearer x"));
  // The -wal and -shm files exist while the database is open, so their modes are checked now, with
  // both the outbox and db still holding connections.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((cfg_.Path + suffix).c_str(), &st), 0) << suffix;
    // The mask keeps only the permission bits, as st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }

  // Reopening an existing database keeps its records.
  open();
  auto again = ob_->HealthSnapshot(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Pending, 1);
}

TEST_F(SQLiteOutboxTest, BadFilesGiveClearErrors) {
  const fs::path garbage = dir_ / "garbage";
  // Long enough to hold a file header, but without SQLite's signature at the start.
  std::ofstream(garbage) << std::string(8192, 'x');
  const fs::path folder = dir_ / "a-folder";
  fs::create_directories(folder);

  // A database whose table lacks a column the indexes need.
  const fs::path foreign = dir_ / "foreign.sqlite3";
  {
    auto db = Connection::Open(foreign.string(), 5000);
    ASSERT_TRUE(db);
    // CREATE TABLE IF NOT EXISTS accepts this table by its name alone, so the start gets as far as
    // the index on the columns that are not there.
    ASSERT_TRUE((*db)->Exec("CREATE TABLE outbox_messages (id TEXT PRIMARY KEY)"));
  }
  // A real database with its pages overwritten after the header.
  const fs::path corrupt = dir_ / "corrupt.sqlite3";
  {
    auto db = Connection::Open(corrupt.string(), 5000);
    ASSERT_TRUE(db);
    // The checkpoint moves the pages from the log into the main file and empties the log;
    // otherwise the bytes overwritten below could still be read from the log.
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1); PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  {
    std::fstream f(corrupt, std::ios::in | std::ios::out | std::ios::binary);
    // The SQLite header takes the first 100 bytes. It stays intact, so the file still passes for a
    // database and the damage shows only when a page is read.
    f.seekp(100);
    f << std::string(4000, '\xff');
  }

  struct Case {
    std::string path;
    std::string want_prefix;
  };
  const Case cases[] = {
      {(dir_ / "missing-folder" / "outbox.sqlite3").string(), "open sqlite: unable to open database file"},
      {garbage.string(), "open sqlite: file is not a database"},
      {folder.string(), "open sqlite: "},
      {foreign.string(), "migrate: no such column"},
      {corrupt.string(), ""},  // any clear error, no crash
  };
  for (const Case& c : cases) {
    cfg_.Path = c.path;
    auto ob = NewSQLiteOutbox(cfg_, base::Logger());
    ASSERT_FALSE(ob) << c.path;
    // An empty prefix matches any text, so for the corrupt file the check below, that the message
    // is not empty, is the one that counts.
    EXPECT_THAT(ob.error().Text(), StartsWith(c.want_prefix)) << c.path;
    EXPECT_FALSE(ob.error().Text().empty());
  }
  // The failed open must not have created the missing folder.
  EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
}

TEST_F(SQLiteOutboxTest, EnqueueStoresTheRecordWithDefaults) {
  SQLiteOutbox& ob = open();
  advance(std::chrono::milliseconds(700));  // fractions are truncated
  // The length is given because the bytes begin with a zero, where a plain C string would end: 3
  // bytes and 8 characters make 11.
  const std::string binary("\x00\x01\xff payload", 11);
  ASSERT_TRUE(ob.Enqueue(ctx_, "edgeApp.event", binary));
  // An empty payload has to pass the column's NOT NULL, which works only if it is bound as a blob
  // of length zero.
  ASSERT_TRUE(ob.EnqueueWithPriority(ctx_, "edgeApp.log", "", 7));

  auto a = ob.Status(ctx_, idOf(binary));
  ASSERT_TRUE(a && *a);
  const Message& m = **a;
  EXPECT_TRUE(isUUIDv4(m.ID)) << m.ID;
  EXPECT_EQ(m.Topic, "edgeApp.event");
  EXPECT_EQ(m.Payload, binary);
  EXPECT_EQ(m.Priority, 1);
  EXPECT_EQ(m.Status, MessageStatus::kPending);
  EXPECT_EQ(m.AttemptCount, 0);
  EXPECT_EQ(m.CreatedAt, kStart);
  EXPECT_EQ(m.NextAttemptAt, kStart);
  EXPECT_EQ(m.ExpiresAt, kStart + seconds(86400));
  EXPECT_EQ(m.LastError, "");
  EXPECT_EQ(column(m.ID, "SELECT created_at FROM outbox_messages WHERE id = ?1"), "2025-03-01T08:30:00Z");
  EXPECT_EQ(column(m.ID, "SELECT updated_at FROM outbox_messages WHERE id = ?1"), "2025-03-01T08:30:00Z");
  // Text and blob can read back as the same bytes, so the stored type is asked for separately.
  EXPECT_EQ(column(m.ID, "SELECT typeof(payload) FROM outbox_messages WHERE id = ?1"), "blob");

  auto b = ob.Status(ctx_, idOf(""));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->Priority, 7);
  EXPECT_EQ((*b)->Payload, "");
  EXPECT_NE((*b)->ID, m.ID);

  // An unknown id must give the ErrNoRows error and not a success with an empty optional.
  auto unknown = ob.Status(ctx_, "no-such-id");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNoRows()));
}

// Each case starts from a fresh database with its own capacity, adds one message, and checks
// exactly which record made way or that nothing changed.
TEST_F(SQLiteOutboxTest, EvictionAtCapacity) {
  struct Case {
    std::string name;
    int64_t capacity;
    std::vector<Row> rows;
    int64_t priority;
    std::string evicted;  // empty: nothing evicted
    std::string error;    // empty: the enqueue succeeds
  };
  const Time t = kStart - seconds(100);
  // In the first case three live records fill a capacity of 3. Priority 2 may push out either
  // priority 1 record but not p3, and p1-old was created five seconds before p1-new, so it is the
  // one to go.
  const std::vector<Case> cases = {
      {"lower priority goes, oldest first",
       3,
       {{.id = "p1-new", .priority = 1, .created = t + seconds(5)},
        {.id = "p1-old", .priority = 1, .created = t},
        {.id = "p3", .priority = 3, .created = t}},
       2,
       "p1-old",
       ""},
      {"equal priority qualifies", 1, {{.id = "p1", .priority = 1}}, 1, "p1", ""},
      {"nothing lower to evict",
       3,
       {{.id = "a", .priority = 1}, {.id = "b", .priority = 3}, {.id = "c", .priority = 1}},
       0,
       "",
       "outbox at capacity (3 messages), cannot evict for priority 0"},
      {"failed records count but are never evicted",
       2,
       {{.id = "f1", .priority = 0, .status = "failed"}, {.id = "f2", .priority = 0, .status = "failed"}},
       9,
       "",
       "outbox at capacity (2 messages), cannot evict for priority 9"},
      {"terminal records do not count",
       2,
       {{.id = "s", .status = "sent"}, {.id = "e", .status = "expired"}, {.id = "d", .status = "dead_letter"},
        {.id = "p", .priority = 1}},
       1,
       "",
       ""},
      {"zero capacity evicts before every enqueue", 0, {{.id = "p", .priority = 1}}, 5, "p", ""},
      {"zero capacity with nothing to evict", 0, {}, 1, "", "outbox at capacity (0 messages), cannot evict for priority 1"},
      {"negative capacity", -4, {{.id = "p", .priority = 2}}, 2, "p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outbox of the previous round may still have the old files open. Removing them by name is
    // allowed on POSIX, and open() drops that outbox before it creates the new file.
    fs::remove(cfg_.Path);
    fs::remove(cfg_.Path + "-wal");
    fs::remove(cfg_.Path + "-shm");
    cfg_.MaxMessages = c.capacity;
    SQLiteOutbox& ob = open();
    insertRows(c.rows);
    const auto before = allIDs();
    auto st = ob.EnqueueWithPriority(ctx_, "edgeApp.event", "new", c.priority);
    auto after = allIDs();
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // Both lists come sorted from allIDs, so equality covers the rollback as well: no eviction
      // is left behind and no row is added.
      EXPECT_EQ(after, before);  // the new message is not stored, nothing deleted
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    std::vector<std::string> want = before;
    // When evicted is empty this removes nothing, because no row has an empty id.
    std::erase(want, c.evicted);
    // The id of the new message is random, so it is looked up by payload and taken out before the
    // remaining ids are compared.
    std::erase(after, idOf("new"));
    EXPECT_EQ(after, want);
  }
}

TEST_F(SQLiteOutboxTest, CapacityErrorNamesTheDefaultCapacity) {
  SQLiteOutbox& ob = open();
  std::vector<Row> rows;
  // Half the rows have priority 1 and half have 3. Priority 0 therefore finds nothing to evict,
  // while priority 2 can replace one of the first half.
  for (int i = 0; i < 10000; ++i) rows.push_back({.id = "r" + std::to_string(i), .priority = i % 2 == 0 ? 1 : 3});
  insertRows(rows);
  auto st = ob.EnqueueWithPriority(ctx_, "edgeApp.event", "p0", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "outbox at capacity (10000 messages), cannot evict for priority 0");
  ASSERT_TRUE(ob.EnqueueWithPriority(ctx_, "edgeApp.event", "p2", 2));
  auto h = ob.HealthSnapshot(ctx_);
  ASSERT_TRUE(h);
  // One record went and one came, so the count stays at the capacity.
  EXPECT_EQ(h->Pending, 10000);
}

TEST(RetryDelayTest, DoublesUpToTheMaximumAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t base, max, attempt, want;
  };
  // Base 1000 gives 2000 after the first failure and 32000 after the fifth; the sixth would give
  // 64000 and is cut to 60000. Shifting 2^50 by 20 places would need 2^70, so that row must
  // saturate.
  const Case cases[] = {
      {1000, 60000, 1, 2000},
      {1000, 60000, 2, 4000},
      {1000, 60000, 5, 32000},
      {1000, 60000, 6, 60000},
      {1000, 60000, 19, 60000},
      {1000, kMax, 20, 1000LL << 20},
      {1000, kMax, 21, 1000LL << 20},  // the exponent stops at 20
      {1000, kMax, kMax, 1000LL << 20},
      {-1, kMax, 1, 2000},  // a negative base counts as the default
      {0, 60000, 3, 0},
      {kMax / 2, kMax, 20, kMax},  // no overflow into negative delays
      {1LL << 50, kMax, 20, kMax},
      {1000, -5, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SQLiteOutbox::RetryDelayMS(c.base, c.max, c.attempt), c.want)
        << c.base << " " << c.max << " " << c.attempt;
  }
}

// Walks one message through 19 failures and the final 20th, checking each wait at its edge: not
// due just after the failure, due at the stored second.
TEST_F(SQLiteOutboxTest, FailuresBackOffThenBecomeDeadLetter) {
  SQLiteOutbox& ob = open();
  ASSERT_TRUE(ob.Enqueue(ctx_, "edgeApp.event", "x"));
  const std::string id = idOf("x");
  // Seconds after failure 1, 2, 3 and so on: 2 to the power of the failure number, held at 60 from
  // the sixth on.
  const int64_t waits[] = {2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60};
  for (int i = 0; i < 19; ++i) {
    // Each failure falls 400 ms past a whole second, and the fraction must vanish from the stored
    // time: 0.4 s plus a wait of 2 s is stored as 2 s after the whole second.
    advance(std::chrono::milliseconds(400));
    const Time now = std::chrono::floor<seconds>(system_clock::time_point(system_clock::duration(clock_->load())));
    ASSERT_TRUE(ob.MarkFailed(ctx_, id, "attempt " + std::to_string(i + 1)));
    auto m = ob.Status(ctx_, id);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->Status, MessageStatus::kFailed) << i;
    EXPECT_EQ((*m)->AttemptCount, i + 1);
    EXPECT_EQ((*m)->NextAttemptAt, now + seconds(waits[i])) << "failure " << i + 1;
    EXPECT_EQ((*m)->LastError, "attempt " + std::to_string(i + 1));
    // Not due before its time, due at it.
    auto early = ob.DequeueBatch(ctx_, 1);
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->empty());
    // Jumps to exactly the next attempt time, which also puts the clock back on a whole second for
    // the next round.
    setNow(system_clock::time_point((*m)->NextAttemptAt));
    auto due = ob.DequeueBatch(ctx_, 1);
    ASSERT_TRUE(due);
    EXPECT_EQ(ids(*due), std::vector<std::string>{id});
  }
  // The count reaches 20, which is no longer below MaxAttempts, so no further attempt follows.
  ASSERT_TRUE(ob.MarkFailed(ctx_, id, "the 20th"));
  auto m = ob.Status(ctx_, id);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Status, MessageStatus::kDeadLetter);
  EXPECT_EQ((*m)->AttemptCount, 20);
  // An hour past the stored time is still well within the record's one-day life, so only the
  // status can keep it out of the batch.
  setNow(system_clock::time_point((*m)->NextAttemptAt) + std::chrono::hours(1));
  auto due = ob.DequeueBatch(ctx_, 1);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());

  // An unknown id is no error and creates nothing.
  EXPECT_TRUE(ob.MarkFailed(ctx_, "missing", "x"));
  EXPECT_TRUE(ob.MarkSent(ctx_, "missing"));
  EXPECT_EQ(allIDs().size(), 1u);
}

TEST_F(SQLiteOutboxTest, OneAttemptAllowedMakesTheFirstFailureFinal) {
  // The first failure brings the count to 1, and 1 is not below 1, so the failed state is skipped.
  cfg_.MaxAttempts = 1;
  SQLiteOutbox& ob = open();
  ASSERT_TRUE(ob.Enqueue(ctx_, "edgeApp.event", "x"));
  ASSERT_TRUE(ob.MarkFailed(ctx_, idOf("x"), "boom"));
  auto m = ob.Status(ctx_, idOf("x"));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Status, MessageStatus::kDeadLetter);
  EXPECT_EQ((*m)->AttemptCount, 1);
}

TEST_F(SQLiteOutboxTest, DequeueTakesDueRecordsInPriorityOrder) {
  SQLiteOutbox& ob = open();
  const Time now = kStart;
  // The high priority of the rows that must stay out makes a mistake visible: if one slipped
  // through, it would come first. The rows called failed-due and expired-now sit exactly on their
  // limits, one counted as due and the other as over.
  insertRows({
      {.id = "p1-old", .priority = 1, .created = now - seconds(50)},
      {.id = "p5", .priority = 5, .created = now - seconds(10)},
      {.id = "p1-young", .priority = 1, .created = now - seconds(20)},
      {.id = "failed-due", .priority = 1, .status = "failed", .created = now - seconds(30), .next = now},
      {.id = "future", .priority = 9, .next = now + seconds(1)},
      {.id = "expired-now", .priority = 9, .expires = now},
      {.id = "expired-past", .priority = 9, .expires = now - seconds(1)},
      {.id = "sent", .priority = 9, .status = "sent"},
      {.id = "dead", .priority = 9, .status = "dead_letter"},
      {.id = "expired-status", .priority = 9, .status = "expired"},
  });
  auto all = ob.DequeueBatch(ctx_, 100);
  ASSERT_TRUE(all);
  // p5 leads by priority. The three of priority 1 follow by age, at 50, 30 and 20 seconds, with
  // the failed one taking its turn among the pending ones.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"p5", "p1-old", "failed-due", "p1-young"}));
  // Dequeuing changes nothing: the same records are due again.
  auto two = ob.DequeueBatch(ctx_, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(ids(*two), (std::vector<std::string>{"p5", "p1-old"}));
  auto none = ob.DequeueBatch(ctx_, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Records enqueued within one second leave in the order they came.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ob.EnqueueWithPriority(ctx_, "t", "same-" + std::to_string(i), 50));
  // Priority 50 is above that of the other rows, so a limit of 5 returns just these. The clock has
  // not moved, so their creation times are equal and the insertion order decides.
  auto same = ob.DequeueBatch(ctx_, 5);
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*same)[i].Payload, "same-" + std::to_string(i));

  // Sent records are due no more.
  for (const auto& m : *same) ASSERT_TRUE(ob.MarkSent(ctx_, m.ID));
  advance(seconds(3));
  ASSERT_TRUE(ob.MarkSent(ctx_, "p5"));
  auto s = ob.Status(ctx_, "p5");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->Status, MessageStatus::kSent);
  // The update time is the moment of marking, three seconds after kStart, and not the creation
  // time.
  EXPECT_EQ(column("p5", "SELECT updated_at FROM outbox_messages WHERE id = ?1"), FormatTime(kStart + seconds(3)));
  auto rest = ob.DequeueBatch(ctx_, 100);
  ASSERT_TRUE(rest);
  // Three seconds on, the future record is due as well.
  EXPECT_EQ(ids(*rest), (std::vector<std::string>{"future", "p1-old", "failed-due", "p1-young"}));
}

TEST_F(SQLiteOutboxTest, CleanupExpiresThenDeletesByAgeThenByCap) {
  cfg_.CleanupMaxAgeSec = 0;   // falls back to a day
  cfg_.CleanupMaxEntries = 0;  // falls back to 10000
  SQLiteOutbox& ob = open();
  const Time now = kStart;
  // One second beyond the age limit. The row called sent-young sits exactly on the limit and has
  // to stay, because the delete compares with a strict less-than.
  const Time long_ago = now - seconds(86400 + 1);
  // expired-long-ago starts out pending, so it must be expired first and then deleted by age in
  // the same run.
  insertRows({
      {.id = "expired-long-ago", .created = long_ago, .expires = long_ago + seconds(1), .updated = long_ago},
      {.id = "failed-expired", .status = "failed", .created = now - seconds(60), .expires = now,
       .updated = now - seconds(30)},
      {.id = "live", .expires = now + seconds(1)},
      {.id = "sent-old", .status = "sent", .updated = long_ago},
      {.id = "sent-young", .status = "sent", .updated = now - seconds(86400)},
      {.id = "dead-old", .status = "dead_letter", .updated = long_ago},
  });
  ASSERT_TRUE(ob.Cleanup(ctx_));
  EXPECT_EQ(allIDs(), (std::vector<std::string>{"failed-expired", "live", "sent-young"}));
  auto fe = ob.Status(ctx_, "failed-expired");
  ASSERT_TRUE(fe && *fe);
  // Its expiry time equals the current second, which already counts as expired. Its update time is
  // only 30 seconds old, so the row itself stays.
  EXPECT_EQ((*fe)->Status, MessageStatus::kExpired);
  // Expiry keeps the update time, so age counts from the last real change.
  EXPECT_EQ(column("failed-expired", "SELECT updated_at FROM outbox_messages WHERE id = ?1"),
            FormatTime(now - seconds(30)));
}

TEST_F(SQLiteOutboxTest, CleanupCapDeletesOnlyTheOldestTerminalSurplus) {
  cfg_.CleanupMaxEntries = 0;  // falls back to 10000
  SQLiteOutbox& ob = open();
  std::vector<Row> rows;
  // Every third live row is failed and the others pending, so both live states have to be spared
  // by the cap.
  for (int i = 0; i < 9995; ++i) rows.push_back({.id = "live-" + std::to_string(i), .status = i % 3 ? "pending" : "failed"});
  for (int i = 0; i < 10; ++i) {
    const char* status = i % 3 == 0 ? "sent" : i % 3 == 1 ? "expired" : "dead_letter";
    // done-0 has the oldest update time and done-9 the newest. They lie within the last 100
    // seconds, so the age rule takes none of them and only the cap is at work.
    rows.push_back({.id = "done-" + std::to_string(i), .status = status, .updated = kStart - seconds(100 - i)});
  }
  insertRows(rows);
  ASSERT_TRUE(ob.Cleanup(ctx_));
  auto h = ob.HealthSnapshot(ctx_);
  ASSERT_TRUE(h);
  // 9995 live and 10 finished rows make 10005, five above the cap, so done-0 to done-4 go and
  // done-5 to done-9 stay.
  EXPECT_EQ(h->Total, 10000);
  EXPECT_EQ(h->Pending + h->Failed, 9995);
  for (int i = 0; i < 10; ++i) {
    auto s = ob.Status(ctx_, "done-" + std::to_string(i));
    // A deleted record gives an error from Status, so has_value tells whether the row survived.
    EXPECT_EQ(s.has_value(), i >= 5) << i;
  }

  // Above the cap with only live records left: nothing goes.
  std::vector<Row> more;
  for (int i = 0; i < 10; ++i) more.push_back({.id = "more-" + std::to_string(i)});
  insertRows(more);
  {
    auto db = raw();
    // Removes the five finished rows that were left, so 9995 + 10 live rows remain, still five
    // above the cap but with nothing that may be deleted.
    ASSERT_TRUE(db->Exec("DELETE FROM outbox_messages WHERE id LIKE 'done-%'"));
  }
  ASSERT_TRUE(ob.Cleanup(ctx_));
  auto after = ob.HealthSnapshot(ctx_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Total, 10005);
}

TEST_F(SQLiteOutboxTest, HealthSnapshotCountsEveryStatus) {
  SQLiteOutbox& ob = open();
  insertRows({
      {.id = "p-old", .created = kStart - seconds(90)},
      {.id = "p-young", .created = kStart - seconds(10)},
      {.id = "f", .status = "failed", .created = kStart - seconds(500)},
      {.id = "s1", .status = "sent"},
      {.id = "s2", .status = "sent"},
      {.id = "e", .status = "expired"},
      {.id = "d", .status = "dead_letter"},
      {.id = "odd", .status = "archived"},  // unknown words still count in the total
  });
  // Just short of a full second, so an age rounded up would come out as 91.
  advance(std::chrono::milliseconds(999));
  auto h = ob.HealthSnapshot(ctx_);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Pending, 2);
  EXPECT_EQ(h->Failed, 1);
  EXPECT_EQ(h->Sent, 2);
  EXPECT_EQ(h->Expired, 1);
  EXPECT_EQ(h->DeadLetter, 1);
  // The seven rows with known statuses plus the one called odd.
  EXPECT_EQ(h->Total, 8);
  EXPECT_EQ(h->Capacity, 10000);
  EXPECT_EQ(h->OldestPendingAgeSec, 90);  // the oldest pending, not the oldest failed
  EXPECT_EQ(HealthSnapshotJSON(*h),
            R"({"pending":2,"failed":1,"sent":2,"expired":1,"deadLetter":1,"total":8,"capacity":10000,)"
            R"("oldestPendingAgeSeconds":90})");
  // A snapshot without an age leaves the key out altogether instead of writing null or zero.
  EXPECT_EQ(HealthSnapshotJSON(HealthSnapshot{}),
            R"({"pending":0,"failed":0,"sent":0,"expired":0,"deadLetter":0,"total":0,"capacity":0})");

  auto odd = ob.Status(ctx_, "odd");
  // The row counts in the snapshot's total, but reading it as a message fails, since its status
  // cannot be expressed.
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().Text(), HasSubstr("unknown status archived"));
}

TEST(MessageJSONTest, FieldNamesBase64PayloadAndTimes) {
  Message m;
  m.ID = "0b6c2f0e-8f8e-4a57-9d0f-2f1c5c2b7d3a";
  m.Topic = "trellan/proxy";
  // Five bytes with a zero in front, hence the explicit length. In Base64 the first three, 00 ff
  // 10, give AP8Q, and the last two, "hi", give aGk with one padding sign.
  m.Payload = std::string("\x00\xff\x10hi", 5);
  m.Priority = 3;
  m.Status = MessageStatus::kDeadLetter;
  m.AttemptCount = 20;
  m.NextAttemptAt = kStart + seconds(60);
  m.CreatedAt = kStart;
  m.ExpiresAt = kStart + seconds(86400);
  m.LastError = "no \"route\"";
  EXPECT_EQ(MessageJSON(m),
            R"({"ID":"0b6c2f0e-8f8e-4a57-9d0f-2f1c5c2b7d3a","Topic":"trellan/proxy","Payload":"AP8QaGk=",)"
            R"("Priority":3,"Status":"dead_letter","AttemptCount":20,"NextAttemptAt":"2025-03-01T08:31:00Z",)"
            R"("CreatedAt":"2025-03-01T08:30:00Z","ExpiresAt":"2025-03-02T08:30:00Z","LastError":"no \"route\""})");
}

// A second connection holds the write lock while the outbox tries to write and to read; once it
// lets go, the same outbox must work again.
TEST_F(SQLiteOutboxTest, LockedDatabaseFailsClearlyAndLosesNothing) {
  // Short, so the refused writes below give up after 50 ms and not after five seconds.
  busy_timeout_ms_ = 50;
  SQLiteOutbox& ob = open();
  ASSERT_TRUE(ob.Enqueue(ctx_, "edgeApp.event", "before"));
  auto other = raw();
  // In write-ahead-log mode even an exclusive transaction shuts out only other writers, which is
  // what lets the reads below succeed.
  ASSERT_TRUE(other->Exec("BEGIN EXCLUSIVE; INSERT INTO outbox_messages (id, topic, payload, next_attempt_at,"
                          " created_at, updated_at, expires_at) VALUES ('other', 't', x'', 'a', 'a', 'a', 'a')"));
  auto st = ob.Enqueue(ctx_, "edgeApp.event", "during");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "database is locked");
  ASSERT_NE(st.error().As<SQLiteCode>(), nullptr);
  // The low byte of an extended code is the primary code, so the check holds for each variant of
  // busy.
  EXPECT_EQ(st.error().As<SQLiteCode>()->code & 0xff, SQLITE_BUSY);
  EXPECT_FALSE(ob.MarkSent(ctx_, idOf("before")));
  // Readers do not wait for the writer.
  auto h = ob.HealthSnapshot(ctx_);
  ASSERT_TRUE(h);
  // The row inserted by the other connection is not committed, so the snapshot does not show it,
  // and the refused enqueue left nothing.
  EXPECT_EQ(h->Pending, 1);
  ASSERT_TRUE(other->Exec("ROLLBACK"));

  // Succeeds only if the failed attempts left no transaction open on the shared writer.
  ASSERT_TRUE(ob.Enqueue(ctx_, "edgeApp.event", "after"));
  auto due = ob.DequeueBatch(ctx_, 10);
  ASSERT_TRUE(due);
  // Both messages carry the same creation second, so their order rests on the rowid. The refused
  // one, "during", must be absent.
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].Payload, "before");
  EXPECT_EQ((*due)[1].Payload, "after");
}

// Eight threads enqueue through the one writer while another keeps reading. Failures are counted
// in an atomic and checked after the joins, on the test's own thread.
TEST_F(SQLiteOutboxTest, ConcurrentEnqueuesAndReadsKeepEveryRecord) {
  SQLiteOutbox& ob = open();
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // Both reads take a connection from the pool and give it back, so this loop also exercises
      // the pool while writes are running.
      if (!ob.HealthSnapshot(ctx_) || !ob.DequeueBatch(ctx_, 16)) failures.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!ob.Enqueue(ctx_, "edgeApp.event", std::to_string(t) + "/" + std::to_string(i))) failures.fetch_add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have finished, so the reader stays active for the whole time of the
  // writes.
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  auto h = ob.HealthSnapshot(ctx_);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Pending, kThreads * kEach);
  // The limit of 1000 is above the 8 x 40 = 320 records, so the batch holds all of them.
  auto all = ob.DequeueBatch(ctx_, 1000);
  ASSERT_TRUE(all);
  std::set<std::string> payloads;
  for (const auto& m : *all) payloads.insert(m.Payload);
  // Each payload names its thread and round, so 320 different texts mean that none was lost or
  // overwritten.
  EXPECT_EQ(payloads.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(SQLiteOutboxTest, CancelledContextAndClosedOutboxRefuse) {
  SQLiteOutbox& ob = open();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto st = ob.Enqueue(ctx, "edgeApp.event", "x");
  ASSERT_FALSE(st);
  // The caller gets the context's own error, which Is can recognize, and not a database error.
  EXPECT_TRUE(st.error().Is(base::ContextCanceled()));
  EXPECT_FALSE(ob.DequeueBatch(ctx, 1));

  ASSERT_TRUE(ob.Close());
  ASSERT_TRUE(ob.Close());  // twice is fine
  // Operations after Close must come back with an error and not touch the connections that are
  // gone.
  const std::vector<base::Status> results = {
      ob.Enqueue(ctx_, "t", "x"), ob.MarkSent(ctx_, "x"), ob.MarkFailed(ctx_, "x", "e"), ob.Cleanup(ctx_)};
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "outbox closed");
  }
  // Asks for one record on purpose: with zero, DequeueBatch would answer with an empty list before
  // it looks at whether the outbox is closed.
  EXPECT_FALSE(ob.DequeueBatch(ctx_, 1));
  EXPECT_FALSE(ob.Status(ctx_, "x"));
  EXPECT_FALSE(ob.HealthSnapshot(ctx_));
  open();
  auto h = ob_->HealthSnapshot(ctx_);
  ASSERT_TRUE(h);
  // After reopening, the table is empty, so neither the cancelled enqueue nor the one after Close
  // stored anything.
  EXPECT_EQ(h->Total, 0);
}

TEST(NoopOutboxTest, AnswersEverythingWithSuccessAndKeepsNothing) {
  auto ob = NewNoopOutbox();
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(ob->Enqueue(ctx, "edgeApp.event", "x"));
  EXPECT_TRUE(ob->EnqueueWithPriority(ctx, "edgeApp.event", "x", 9));
  auto due = ob->DequeueBatch(ctx, 10);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
  EXPECT_TRUE(ob->MarkSent(ctx, "x"));
  EXPECT_TRUE(ob->MarkFailed(ctx, "x", "e"));
  auto s = ob->Status(ctx, "x");
  ASSERT_TRUE(s);
  // The no-op outbox answers an unknown id with success and an empty optional, where the SQLite
  // one returns ErrNoRows.
  EXPECT_FALSE(s->has_value());
  auto h = ob->HealthSnapshot(ctx);
  ASSERT_TRUE(h);
  EXPECT_EQ(HealthSnapshotJSON(*h),
            R"({"pending":0,"failed":0,"sent":0,"expired":0,"deadLetter":0,"total":0,"capacity":0})");
  EXPECT_TRUE(ob->Cleanup(ctx));
  EXPECT_TRUE(ob->Close());
}

TEST(TimeTextTest, FormatsParsesAndClamps) {
  EXPECT_EQ(FormatTime(kStart), "2025-03-01T08:30:00Z");
  EXPECT_EQ(ParseTime("2025-03-01T08:30:00Z"), kStart);
  EXPECT_EQ(ParseTime("2025-03-01T08:30:00.123Z"), kStart);
  // Adding the largest or smallest int64 must stop at the edges of the four-digit years and not
  // wrap round.
  EXPECT_EQ(FormatTime(AddSeconds(kStart, std::numeric_limits<int64_t>::max())), "9999-12-31T23:59:59Z");
  EXPECT_EQ(FormatTime(AddSeconds(kStart, std::numeric_limits<int64_t>::min())), "0000-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(Time{}), "1970-01-01T00:00:00Z");
  // In turn: an empty text, a space in place of the T, a day that does not exist, hour 24, no
  // zone, a point without digits, and a letter within the fraction.
  for (const char* bad : {"", "2025-03-01 08:30:00Z", "2025-02-30T08:30:00Z", "2025-03-01T24:00:00Z",
                          "2025-03-01T08:30:00", "2025-03-01T08:30:00.Z", "2025-03-01T08:30:00.1x3Z"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace outbox
