// Every driver against a real database: PostgreSQL and MariaDB servers the
// test starts on 127.0.0.1 (once per test binary), SQLite files, and the
// ODBC driver through the PostgreSQL ODBC driver against the same server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/sqldb/db.h"
#include "internal/sqldb/driver.h"
#include "internal/sqldb/testpeers.h"

namespace sqldb {
namespace {

using namespace std::chrono_literals;
using testpeers::MariaDBServer;
using testpeers::PostgresServer;

struct Result {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

base::Result<Result> Collect(const std::shared_ptr<DB>& db, const base::Context& ctx, std::string_view sql,
                             std::vector<Value> args = {}) {
  auto rows = db->Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  Result r{rows->Columns(), {}};
  std::vector<Value> row;
  while (true) {
    auto more = rows->Next(row);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    r.rows.push_back(row);
  }
  return r;
}

// The same through the borrowed rows, each value copied before the next row.
base::Result<Result> CollectRefs(const std::shared_ptr<DB>& db, const base::Context& ctx, std::string_view sql) {
  auto rows = db->Query(ctx, sql);
  if (!rows) return std::unexpected(rows.error());
  Result r{rows->Columns(), {}};
  std::vector<ValueRef> row;
  while (true) {
    auto more = rows->NextRef(row);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto& copy = r.rows.emplace_back();
    for (const auto& v : row) copy.push_back(ToValue(v));
  }
  return r;
}

std::string ODBCPostgresDSN(const PostgresServer& pg, const std::string& password = PostgresServer::kPassword) {
  return fmt::format(
      "Driver={{PostgreSQL Unicode}};Server=127.0.0.1;Port={};Database=postgres;Uid=postgres;Pwd={};BoolsAsChar=0;"
      "SSLmode=disable",
      pg.port(), password);
}

std::string SQLitePath() {
  // Never destroyed, so the removal at exit can still read it.
  static const std::string& path = *[] {
    auto p = std::filesystem::temp_directory_path() / fmt::format("sqldb-drivers-{}.db", ::getpid());
    std::filesystem::remove(p);
    std::atexit([] { std::filesystem::remove(SQLitePath()); });
    return new std::string(p.string());
  }();
  return path;
}

std::string NotADatabase() {
  static const std::string& path = *[] {
    auto p = std::filesystem::temp_directory_path() / fmt::format("sqldb-garbage-{}.db", ::getpid());
    std::ofstream(p) << std::string(4096, 'x');
    std::atexit([] { std::filesystem::remove(NotADatabase()); });
    return new std::string(p.string());
  }();
  return path;
}

std::shared_ptr<DB> Open(const std::string& adapter, const std::string& dsn) {
  auto driver = OpenDriver(adapter, dsn);
  EXPECT_TRUE(driver) << driver.error().Text();
  if (!driver) return nullptr;
  return DB::New(std::move(*driver));
}

Timestamp TS(const char* text) {
  Timestamp t;
  EXPECT_TRUE(ParseISOTimestamp(text, t)) << text;
  return t;
}

TEST(DriversTest, ColumnTypesArriveAsTheirKinds) {
  testpeers::StartSharedServers();
  const Value ts = TS("2024-05-01 12:30:45.5");
  struct Case {
    std::string what, adapter, dsn;
    std::vector<std::string> setup;
    std::string query;
    std::vector<Value> want;
  } cases[] = {
      {"postgres", "postgres", PostgresServer::Shared().DSN(), {},
       "SELECT 42::int4 AS i, 7::int8 AS big, 1.5::float8 AS f, true AS b, 'h\u00e9llo'::text AS t, "
       "'\\x00ff'::bytea AS by, TIMESTAMP '2024-05-01 12:30:45.5' AS ts, NULL::int AS n, 12.50::numeric AS d",
       {int64_t{42}, int64_t{7}, 1.5, true, std::string("h\u00e9llo"), Bytes{std::string("\x00\xff", 2)}, ts, Null{},
        std::string("12.50")}},
      {"mariadb text protocol", "mysql", MariaDBServer::Shared().DSN(), {},
       "SELECT 42 AS i, CAST(7 AS SIGNED) AS big, CAST(1.5 AS DOUBLE) AS f, TRUE AS b, 'h\u00e9llo' AS t, "
       "X'00ff' AS `by`, TIMESTAMP'2024-05-01 12:30:45.5' AS ts, NULL AS n, 12.50 AS d",
       {int64_t{42}, int64_t{7}, 1.5, int64_t{1}, std::string("h\u00e9llo"), Bytes{std::string("\x00\xff", 2)}, ts,
        Null{}, std::string("12.50")}},
      {"sqlite", "sqlite", SQLitePath(),
       {"CREATE TABLE IF NOT EXISTS kinds (i INTEGER, big INTEGER, f REAL, b BOOLEAN, t TEXT, \"by\" BLOB, "
        "ts DATETIME, n INTEGER, d TEXT)",
        "DELETE FROM kinds",
        "INSERT INTO kinds VALUES (42, 7, 1.5, 1, 'h\u00e9llo', X'00ff', '2024-05-01 12:30:45.5', NULL, '12.50')"},
       "SELECT * FROM kinds",
       {int64_t{42}, int64_t{7}, 1.5, true, std::string("h\u00e9llo"), Bytes{std::string("\x00\xff", 2)}, ts, Null{},
        std::string("12.50")}},
      {"odbc", "mssql", ODBCPostgresDSN(PostgresServer::Shared()), {},
       "SELECT 42::int4 AS i, 7::int8 AS big, 1.5::float8 AS f, true AS b, 'h\u00e9llo'::text AS t, "
       "'\\x00ff'::bytea AS by, TIMESTAMP '2024-05-01 12:30:45.5' AS ts, NULL::int AS n, 12.50::numeric AS d",
       {int64_t{42}, int64_t{7}, 1.5, true, std::string("h\u00e9llo"), Bytes{std::string("\x00\xff", 2)}, ts, Null{},
        std::string("12.50")}},
  };
  const std::vector<std::string> want_cols{"i", "big", "f", "b", "t", "by", "ts", "n", "d"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = Open(c.adapter, c.dsn);
    ASSERT_TRUE(db);
    for (const auto& s : c.setup) ASSERT_TRUE(Collect(db, base::Context::Background(), s)) << s;
    auto r = Collect(db, base::Context::Background(), c.query);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->columns, want_cols);
    ASSERT_EQ(r->rows.size(), 1u);
    ASSERT_EQ(r->rows[0].size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(want_cols[i]);
      EXPECT_EQ(r->rows[0][i], c.want[i]);
    }
    // Borrowed rows carry the same values, over two rows so that a view
    // into the previous row's buffers would show.
    auto twice = CollectRefs(db, base::Context::Background(), c.query + " UNION ALL " + c.query);
    ASSERT_TRUE(twice) << twice.error().Text();
    EXPECT_EQ(twice->columns, want_cols);
    ASSERT_EQ(twice->rows.size(), 2u);
    EXPECT_EQ(twice->rows[0], c.want);
    EXPECT_EQ(twice->rows[1], c.want);
  }
}

TEST(DriversTest, MariaDBPreparedStatementsGiveTheSameKindsAsTheTextProtocol) {
  auto db = Open("mysql", MariaDBServer::Shared().DSN());
  ASSERT_TRUE(db);
  ASSERT_TRUE(Collect(db, base::Context::Background(), "CREATE DATABASE IF NOT EXISTS kinds"));
  ASSERT_TRUE(Collect(db, base::Context::Background(),
                      "CREATE TABLE IF NOT EXISTS kinds.k (i INT, big BIGINT UNSIGNED, f DOUBLE, t VARCHAR(20), "
                      "`by` VARBINARY(10), ts DATETIME(1), d DATE, n INT, amount DECIMAL(5,2), long_text MEDIUMTEXT)"));
  ASSERT_TRUE(Collect(db, base::Context::Background(), "DELETE FROM kinds.k"));
  const std::string long_text(100000, 'x');
  auto insert = Collect(db, base::Context::Background(),
                        "INSERT INTO kinds.k VALUES (?, 18446744073709551615, 1.5, 'h\u00e9llo', X'00ff', "
                        "'2024-05-01 12:30:45.5', '2024-05-01', NULL, 12.50, ?)",
                        {int64_t{42}, long_text});
  ASSERT_TRUE(insert) << insert.error().Text();
  auto text = Collect(db, base::Context::Background(), "SELECT * FROM kinds.k");
  auto prepared = Collect(db, base::Context::Background(), "SELECT * FROM kinds.k WHERE i = ?", {int64_t{42}});
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const std::vector<Value> want{int64_t{42},
                                std::string("18446744073709551615"),
                                1.5,
                                std::string("h\u00e9llo"),
                                Bytes{std::string("\x00\xff", 2)},
                                TS("2024-05-01 12:30:45.5"),
                                TS("2024-05-01"),
                                Null{},
                                std::string("12.50"),
                                long_text};
  for (const auto* r : {&*text, &*prepared}) {
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0], want);
  }
}

TEST(DriversTest, ArgumentsBindByPosition) {
  struct Case {
    std::string what, adapter, dsn, query;
    std::vector<Value> want;  // the arguments echoed back, as the database types them
  };
  const std::vector<Value> args{int64_t{7}, 2.5, true, std::string("it's; DROP"), Bytes{std::string("\x01\x00", 2)},
                                Null{}};
  const Case cases[] = {
      {"postgres", "postgres", PostgresServer::Shared().DSN(),
       "SELECT $1::int8, $2::float8, $3::bool, $4::text, $5::bytea, $6::text", args},
      {"mariadb", "mysql", MariaDBServer::Shared().DSN(), "SELECT ?, ?, ?, ?, ?, ?",
       {int64_t{7}, 2.5, int64_t{1}, std::string("it's; DROP"), Bytes{std::string("\x01\x00", 2)}, Null{}}},
      {"sqlite", "sqlite", SQLitePath(), "SELECT ?, ?, ?, ?, ?, ?",
       {int64_t{7}, 2.5, int64_t{1}, std::string("it's; DROP"), Bytes{std::string("\x01\x00", 2)}, Null{}}},
      {"odbc", "mssql", ODBCPostgresDSN(PostgresServer::Shared()),
       "SELECT ?::int8, ?::float8, ?::bool, ?::text, ?::bytea, ?::text", args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = Open(c.adapter, c.dsn);
    ASSERT_TRUE(db);
    auto r = Collect(db, base::Context::Background(), c.query, args);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0], c.want);
    auto wrong = Collect(db, base::Context::Background(), c.query, {int64_t{1}});
    EXPECT_FALSE(wrong);
  }
}

TEST(DriversTest, FailuresComeBackAsTheServersErrors) {
  auto& pg = PostgresServer::Shared();
  auto& maria = MariaDBServer::Shared();
  ASSERT_TRUE(maria.Client("CREATE USER IF NOT EXISTS 'app'@'%' IDENTIFIED BY 'right'"));
  const uint16_t closed = testsupport::FreeTCPPort();
  struct Case {
    std::string what, adapter, dsn, query, want;
  } cases[] = {
      {"postgres syntax", "postgres", pg.DSN(), "SELEC 1", "syntax error at or near \"SELEC\""},
      {"postgres password", "postgres",
       fmt::format("host=127.0.0.1 port={} user=postgres password=wrong sslmode=disable", pg.port()), "SELECT 1",
       "password authentication failed"},
      {"postgres unreachable", "postgres", fmt::format("host=127.0.0.1 port={} sslmode=disable", closed), "SELECT 1",
       "Connection refused"},
      {"mariadb syntax", "mysql", maria.DSN(), "SELEC 1", "You have an error in your SQL syntax"},
      {"mariadb password", "mysql", fmt::format("app:wrong@tcp(127.0.0.1:{})/", maria.port()), "SELECT 1",
       "Access denied for user 'app'"},
      {"mariadb unreachable", "mysql", fmt::format("root@tcp(127.0.0.1:{})/", closed), "SELECT 1",
       "Can't connect"},
      {"sqlite syntax", "sqlite", SQLitePath(), "SELEC 1", "syntax error"},
      {"sqlite not a database", "sqlite", NotADatabase(), "SELECT * FROM x", "file is not a database"},
      {"odbc syntax", "mssql", ODBCPostgresDSN(pg), "SELEC 1", "syntax error at or near \"SELEC\""},
      {"odbc password", "mssql", ODBCPostgresDSN(pg, "wrong"), "SELECT 1", "password authentication failed"},
      {"odbc missing driver", "oracle", "oracle://scott:tiger@127.0.0.1:1521/XE", "SELECT 1 FROM dual",
       "Can't open lib 'Oracle'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = Open(c.adapter, c.dsn);
    ASSERT_TRUE(db);
    auto r = Collect(db, base::Context::Background(), c.query);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

// How many statements like pattern the server is still running.
int64_t RunningOnPostgres(const std::string& pattern) {
  auto out = PostgresServer::Shared().Psql(
      fmt::format("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE '{}'",
                  pattern));
  return out ? std::stoll(*out) : -1;
}

int64_t RunningOnMariaDB(const std::string& pattern) {
  auto out = MariaDBServer::Shared().Client(fmt::format(
      "SELECT count(*) FROM information_schema.processlist WHERE command = 'Query' AND id <> connection_id() AND info LIKE '{}'",
      pattern));
  return out ? std::stoll(*out) : -1;
}

bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(DriversTest, EndedContextCancelsTheStatementOnTheServer) {
  struct Case {
    std::string what, adapter, dsn, query;
    std::function<int64_t()> running;  // null: nothing to ask the server
  } cases[] = {
      {"postgres", "postgres", PostgresServer::Shared().DSN(), "SELECT pg_sleep(30) /* pg-cancel */",
       [] { return RunningOnPostgres("%pg-cancel%"); }},
      {"mariadb", "mysql", MariaDBServer::Shared().DSN(), "SELECT SLEEP(30) /* maria-cancel */",
       [] { return RunningOnMariaDB("%maria-cancel%"); }},
      {"odbc", "mssql", ODBCPostgresDSN(PostgresServer::Shared()), "SELECT pg_sleep(30) /* odbc-cancel */",
       [] { return RunningOnPostgres("%odbc-cancel%"); }},
      {"sqlite", "sqlite", ":memory:",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = Open(c.adapter, c.dsn);
    ASSERT_TRUE(db);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = Collect(db, ctx, c.query);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "context deadline exceeded");
    EXPECT_LT(took, 5s);
    // The connection was closed, not pooled.
    EXPECT_EQ(db->Stats().open, 0);
    if (c.running) {
      EXPECT_TRUE(Eventually([&] { return c.running() == 0; }));
    }
    // The handle goes on working.
    auto again = Collect(db, base::Context::Background(), "SELECT 1");
    EXPECT_TRUE(again) << again.error().Text();
  }
}

TEST(DriversTest, ServerDyingMidStatementFailsItAndDropsTheConnection) {
  struct Case {
    std::string what;
    std::function<void(std::string&, std::string&, std::function<void()>&)> start;
  };
  std::unique_ptr<PostgresServer> pg;
  std::unique_ptr<MariaDBServer> maria;
  const Case cases[] = {
      {"postgres",
       [&](std::string& adapter, std::string& dsn, std::function<void()>& kill) {
         auto s = PostgresServer::Start();
         ASSERT_TRUE(s) << s.error().Text();
         pg = std::move(*s);
         adapter = "postgres";
         dsn = pg->DSN();
         kill = [&] { pg->Kill(); };
       }},
      {"mariadb",
       [&](std::string& adapter, std::string& dsn, std::function<void()>& kill) {
         auto s = MariaDBServer::Start();
         ASSERT_TRUE(s) << s.error().Text();
         maria = std::move(*s);
         adapter = "mysql";
         dsn = maria->DSN();
         kill = [&] { maria->Kill(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string adapter, dsn;
    std::function<void()> kill;
    c.start(adapter, dsn, kill);
    ASSERT_TRUE(kill);
    auto db = Open(adapter, dsn);
    ASSERT_TRUE(db);
    const char* sleep = adapter == "postgres" ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)";
    std::thread killer([&] {
      std::this_thread::sleep_for(500ms);
      kill();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = Collect(db, base::Context::Background(), sleep);
    killer.join();
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(db->Stats().open, 0);
    EXPECT_FALSE(Collect(db, base::Context::Background(), "SELECT 1"));
  }
}

TEST(DriversTest, TwentyConcurrentStatementsShareFiveServerSessions) {
  auto db = Open("postgres", PostgresServer::Shared().DSN());
  ASSERT_TRUE(db);
  std::mutex mu;
  std::set<int64_t> backends;
  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&, i] {
      auto r = Collect(db, base::Context::Background(), "SELECT pg_backend_pid(), $1::int8 FROM pg_sleep(0.1)",
                       {int64_t{i}});
      if (!r || r->rows.size() != 1) return;
      if (r->rows[0][1] == Value(int64_t{i})) ++right;
      std::lock_guard l(mu);
      backends.insert(std::get<int64_t>(r->rows[0][0]));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right, 20);
  EXPECT_LE(backends.size(), 5u);
  EXPECT_EQ(db->Stats().idle, 2);
}

TEST(DriversTest, PooledConnectionClosedByTheServerIsReplacedUnseen) {
  auto& pg = PostgresServer::Shared();
  auto& maria = MariaDBServer::Shared();
  // Ends the session and waits for the server to have let it go: by then
  // its notice or its close has reached our socket.
  auto end_pg = [&](int64_t id) {
    ASSERT_TRUE(pg.Psql(fmt::format("SELECT pg_terminate_backend({})", id)));
    EXPECT_TRUE(Eventually([&] {
      auto n = pg.Psql(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE pid = {}", id));
      return n && *n == "0\n";
    }));
  };
  struct Case {
    std::string what, adapter, dsn, whoami;
    std::function<void(int64_t)> end_session;
  } cases[] = {
      {"postgres", "postgres", pg.DSN(), "SELECT pg_backend_pid()", end_pg},
      {"mariadb", "mysql", maria.DSN(), "SELECT CONNECTION_ID()",
       [&](int64_t id) {
         ASSERT_TRUE(maria.Client(fmt::format("KILL {}", id)));
         EXPECT_TRUE(Eventually([&] {
           auto n = maria.Client(fmt::format("SELECT count(*) FROM information_schema.processlist WHERE id = {}", id));
           return n && *n == "0\n";
         }));
       }},
      {"odbc", "mssql", ODBCPostgresDSN(pg), "SELECT pg_backend_pid()", end_pg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = Open(c.adapter, c.dsn);
    ASSERT_TRUE(db);
    auto first = Collect(db, base::Context::Background(), c.whoami);
    ASSERT_TRUE(first) << first.error().Text();
    const int64_t id = std::get<int64_t>(first->rows[0][0]);
    ASSERT_EQ(db->Stats().idle, 1);
    c.end_session(id);
    auto second = Collect(db, base::Context::Background(), c.whoami);
    if (c.what == "odbc" && !second) {
      // The ODBC driver tells a dead link only once it has tried it: that
      // statement fails, the connection is dropped, and the next one works.
      second = Collect(db, base::Context::Background(), c.whoami);
    }
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_NE(std::get<int64_t>(second->rows[0][0]), id);
  }
}

TEST(DriversTest, ConnectionLeftInATransactionIsNotReused) {
  struct Case {
    std::string what, adapter, dsn;
  } cases[] = {
      {"postgres", "postgres", PostgresServer::Shared().DSN()},
      {"mariadb", "mysql", MariaDBServer::Shared().DSN()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = Open(c.adapter, c.dsn);
    ASSERT_TRUE(db);
    ASSERT_TRUE(Collect(db, base::Context::Background(), "BEGIN"));
    EXPECT_EQ(db->Stats().idle, 0);
    ASSERT_TRUE(Collect(db, base::Context::Background(), "SELECT 1"));
    EXPECT_EQ(db->Stats().idle, 1);
  }
}

// PostgreSQL streams the rows of one statement: a failure part-way comes
// after the rows before it, the connection then serves the next caller, and
// one left unread is closed rather than pooled. Text of several statements
// still answers with the last one's result.
TEST(DriversTest, PostgresStreamsRowsOfOneStatement) {
  auto db = Open("postgres", PostgresServer::Shared().DSN());
  ASSERT_TRUE(db);
  const auto ctx = base::Context::Background();
  {
    auto rows = db->Query(ctx, "SELECT 10 / (5 - x) AS q FROM generate_series(1, 6) x");
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<Value> row;
    int read = 0;
    base::Result<bool> more;
    while ((more = rows->Next(row)) && *more) ++read;
    EXPECT_EQ(read, 4);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().Text(), "ERROR: division by zero (SQLSTATE 22012)");
  }
  EXPECT_EQ(db->Stats().idle, 1);
  auto after = Collect(db, ctx, "SELECT $1::int8 AS n", {int64_t{7}});
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->rows, (std::vector<std::vector<Value>>{{int64_t{7}}}));

  {
    auto rows = db->Query(ctx, "SELECT x FROM generate_series(1, 100000) x");
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<Value> row;
    ASSERT_TRUE(rows->Next(row));
  }
  EXPECT_EQ(db->Stats().open, 0);

  struct Case {
    std::string query;
    Result want;
  } cases[] = {
      {"SELECT 1 AS a; SELECT 2 AS b, 'x;y' AS c;", {{"b", "c"}, {{int64_t{2}, std::string("x;y")}}}},
      {"SELECT 'a;b' AS c", {{"c"}, {{std::string("a;b")}}}},
      {"SELECT 3 AS n;  ", {{"n"}, {{int64_t{3}}}}},
      {"SELECT 1 WHERE false", {{"?column?"}, {}}},
      {"  ", {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Collect(db, ctx, c.query);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->columns, c.want.columns);
    EXPECT_EQ(r->rows, c.want.rows);
  }
  EXPECT_EQ(db->Stats().idle, 1);
}

}  // namespace
}  // namespace sqldb
