// Black-box tests of the SQL call: the platform asks the running controller
// to query databases on the site: PostgreSQL and MariaDB servers this test
// starts on 127.0.0.1 (once for the binary), and SQLite files.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sqldb/testpeers.h"
#include "tests/calls/call_peers.h"

namespace calltest {
namespace {

using sqldb::testpeers::MariaDBServer;
using sqldb::testpeers::PostgresServer;

v1::ControllerBoundCall SQLCall(v1::DatabaseAdapter adapter, const std::string& url, const std::string& query) {
  v1::ControllerBoundCall call;
  auto* req = call.mutable_local_sql();
  req->set_query(query);
  req->mutable_connection_config()->set_adapter(adapter);
  req->mutable_connection_config()->set_url(url);
  return call;
}

class SQLCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sqldb::testpeers::StartSharedServers(); }
  // A local HTTP port of its own, so controllers of tests running side by
  // side do not fight over the default one.
  SQLCalls()
      : dir_(testsupport::MakeTempDir("sql_calls_")),
        controller_({{"PORT", std::to_string(testsupport::FreeTCPPort())}}) {}
  ~SQLCalls() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  Controller controller_;
};

TEST_F(SQLCalls, RowsComeBackFromEachDatabase) {
  auto& pg = PostgresServer::Shared();
  auto& maria = MariaDBServer::Shared();
  const std::string lite = dir_ + "/site.db";
  ASSERT_EQ(controller_.Call(SQLCall(v1::DATABASE_ADAPTER_SQLITE, lite,
                                     "CREATE TABLE readings (sensor TEXT, value REAL, at DATETIME)"))
                .code,
            0);
  ASSERT_EQ(controller_.Call(SQLCall(v1::DATABASE_ADAPTER_SQLITE, lite,
                                     "INSERT INTO readings VALUES ('t1', 21.5, '2024-05-01 12:30:45.5'), "
                                     "('t2', NULL, '2024-05-01 12:31:00')"))
                .code,
            0);
  struct Case {
    const char* what;
    v1::DatabaseAdapter adapter;
    std::string url, query;
  } cases[] = {
      {"postgres", v1::DATABASE_ADAPTER_POSTGRES, fmt::format("postgres://postgres:{}@127.0.0.1:{}/postgres?sslmode=disable",
                                                              PostgresServer::kPassword, pg.port()),
       "SELECT * FROM (VALUES ('t1', 21.5::float8, TIMESTAMP '2024-05-01 12:30:45.5'), "
       "('t2', NULL, TIMESTAMP '2024-05-01 12:31:00')) AS r(sensor, value, at) WHERE sensor LIKE $1 ORDER BY 1"},
      {"mariadb", v1::DATABASE_ADAPTER_MYSQL, fmt::format("mysql://root@127.0.0.1:{}/", maria.port()),
       "SELECT * FROM (SELECT 't1' AS sensor, CAST(21.5 AS DOUBLE) AS value, "
       "CAST('2024-05-01 12:30:45.5' AS DATETIME(1)) AS at UNION ALL "
       "SELECT 't2', NULL, CAST('2024-05-01 12:31:00' AS DATETIME)) AS r WHERE sensor LIKE ? ORDER BY 1"},
      {"sqlite", v1::DATABASE_ADAPTER_SQLITE, lite, "SELECT * FROM readings WHERE sensor LIKE ? ORDER BY 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = SQLCall(c.adapter, c.url, c.query);
    call.mutable_local_sql()->add_bindings()->set_string("t%");
    auto a = controller_.Call(call);
    ASSERT_EQ(a.code, 0) << a.message;
    const auto& resp = a.response.local_sql();
    ASSERT_EQ(resp.columns_size(), 3);
    EXPECT_EQ(resp.columns(0), "sensor");
    ASSERT_EQ(resp.rows_size(), 2);
    EXPECT_EQ(resp.rows(0).values(0).string(), "t1");
    EXPECT_EQ(resp.rows(0).values(1).double_(), 21.5);
    EXPECT_EQ(resp.rows(0).values(2).string(), "2024-05-01T12:30:45Z");
    EXPECT_TRUE(resp.rows(1).values(1).has_null());
    EXPECT_TRUE(resp.has_execution_time_ms());
    EXPECT_FALSE(resp.has_rows_affected());
  }
  EXPECT_TRUE(controller_.process().WaitForLine(R"("msg":"SQL RPC completed","adapter":"sqlite","rows":2)", 5s));
}

TEST_F(SQLCalls, PostProcessingScriptReshapesTheRows) {
  auto call = SQLCall(v1::DATABASE_ADAPTER_SQLITE, ":memory:",
                      "SELECT 'pump' AS name, 3 AS starts UNION ALL SELECT 'fan', 4");
  call.mutable_local_sql()->set_post_process_script(R"(
    local r = json.decode(sql.getResponse())
    local total = 0
    for _, row in ipairs(r.rows) do total = total + row.starts end
    log.info("reshaping", {rows = r.rowCount})
    sql.setResponse(json.encode({columns = {"machines", "starts"}, rows = {{machines = #r.rows, starts = total}}}))
  )");
  auto a = controller_.Call(call);
  ASSERT_EQ(a.code, 0) << a.message;
  const auto& resp = a.response.local_sql();
  ASSERT_EQ(resp.columns_size(), 2);
  EXPECT_EQ(resp.columns(0), "machines");
  ASSERT_EQ(resp.rows_size(), 1);
  EXPECT_EQ(resp.rows(0).values(0).double_(), 2);
  EXPECT_EQ(resp.rows(0).values(1).double_(), 7);

  call.mutable_local_sql()->set_post_process_script("sql.setResponse('\"just a string\"')");
  auto bad = controller_.Call(call);
  EXPECT_EQ(bad.code, -32000);
  EXPECT_TRUE(bad.message.starts_with("post-process failed: post-process result invalid JSON: ")) << bad.message;
}

TEST_F(SQLCalls, FailuresAnswerWithTheirTexts) {
  auto& pg = PostgresServer::Shared();
  struct Case {
    const char* what;
    v1::ControllerBoundCall call;
    std::string prefix;
  } cases[] = {
      {"unknown adapter", SQLCall(v1::DATABASE_ADAPTER_UNSPECIFIED, ":memory:", "SELECT 1"),
       "unsupported adapter: DATABASE_ADAPTER_UNSPECIFIED"},
      {"syntax error", SQLCall(v1::DATABASE_ADAPTER_POSTGRES, pg.DSN(), "SELEC 1"),
       "query failed: ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
      // Rows stream in as the server sends them: a failure after the first
      // rows ends their iteration, and no partial answer goes out.
      {"failure part-way",
       SQLCall(v1::DATABASE_ADAPTER_POSTGRES, pg.DSN(), "SELECT 10 / (3 - x) FROM generate_series(1, 5) x"),
       "rows iteration: ERROR: division by zero (SQLSTATE 22012)"},
      {"wrong password",
       SQLCall(v1::DATABASE_ADAPTER_POSTGRES,
               fmt::format("host=127.0.0.1 port={} user=postgres password=wrong sslmode=disable", pg.port()),
               "SELECT 1"),
       "query failed: connection to server at \"127.0.0.1\""},
      {"unreachable server",
       SQLCall(v1::DATABASE_ADAPTER_POSTGRES,
               fmt::format("host=127.0.0.1 port={} sslmode=disable", testsupport::FreeTCPPort()), "SELECT 1"),
       "query failed: connection to server at \"127.0.0.1\""},
      {"oracle without a driver", SQLCall(v1::DATABASE_ADAPTER_ORACLE, "oracle://a:b@127.0.0.1:1521/XE", "SELECT 1"),
       "query failed: 01000: [unixODBC][Driver Manager]Can't open lib 'Oracle'"},
      {"result over the envelope limit",
       SQLCall(v1::DATABASE_ADAPTER_SQLITE, ":memory:",
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
               "SELECT i, printf('%.1000c', 'x') FROM n"),
       "edge envelope too large: actual "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = controller_.Call(c.call);
    EXPECT_EQ(a.code, -32000);
    EXPECT_TRUE(a.message.starts_with(c.prefix)) << a.message;
  }
  // The controller goes on answering.
  auto ok = controller_.Call(SQLCall(v1::DATABASE_ADAPTER_SQLITE, ":memory:", "SELECT 1"));
  EXPECT_EQ(ok.code, 0) << ok.message;
}

// A result of many rows comes whole, each value in its row, through the
// answer the controller writes straight into the link's buffer; text that a
// string field cannot carry fails as the link fails it.
TEST_F(SQLCalls, LargeResultArrivesWholeAndTextThatIsNotUTF8Fails) {
  auto call = SQLCall(v1::DATABASE_ADAPTER_SQLITE, ":memory:",
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                      "SELECT i, printf('row-%d-%.200c', i, 'x') AS label, i * 0.5 AS half, "
                      "CASE WHEN i % 2 = 0 THEN NULL ELSE X'00ff' END AS raw FROM n");
  auto a = controller_.Call(call);
  ASSERT_EQ(a.code, 0) << a.message;
  const auto& resp = a.response.local_sql();
  ASSERT_EQ(resp.columns_size(), 4);
  EXPECT_EQ(resp.columns(1), "label");
  ASSERT_EQ(resp.rows_size(), 50000);
  for (int i : {0, 1, 49999}) {
    SCOPED_TRACE(i);
    const auto& row = resp.rows(i);
    ASSERT_EQ(row.values_size(), 4);
    EXPECT_EQ(row.values(0).int_(), i + 1);
    EXPECT_EQ(row.values(1).string(), fmt::format("row-{}-{}", i + 1, std::string(200, 'x')));
    EXPECT_EQ(row.values(2).double_(), (i + 1) * 0.5);
    if (i % 2 == 1) EXPECT_TRUE(row.values(3).has_null());
    else EXPECT_EQ(row.values(3).data(), std::string("\x00\xff", 2));
  }
  EXPECT_TRUE(resp.has_execution_time_ms());

  auto bad = controller_.Call(SQLCall(v1::DATABASE_ADAPTER_SQLITE, ":memory:", "SELECT CAST(X'C328' AS TEXT) AS t"));
  EXPECT_EQ(bad.code, -32603);
  EXPECT_EQ(bad.message, "marshal response: string field contains invalid UTF-8");
}

int64_t RunningOnPostgres(const std::string& marker) {
  auto out = PostgresServer::Shared().Psql(fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE '%{}%'",
      marker));
  return out ? std::stoll(*out) : -1;
}

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(SQLCalls, DroppedLinkCancelsTheRunningQueryOnTheServer) {
  auto& platform = controller_.platform();
  platform.SendCall(900, SQLCall(v1::DATABASE_ADAPTER_POSTGRES, PostgresServer::Shared().DSN(),
                                 "SELECT pg_sleep(60) /* dropped-link */"));
  ASSERT_TRUE(Eventually([] { return RunningOnPostgres("dropped-link") == 1; }));
  platform.Drop();
  // The statement stops on the server, and no answer is sent.
  EXPECT_TRUE(Eventually([] { return RunningOnPostgres("dropped-link") == 0; }));
  ASSERT_TRUE(platform.WaitForConnections(2, 20s));
  EXPECT_FALSE(platform.WaitForAnswer(900, 500ms));
  // The handle serves the next call on the new connection.
  auto a = controller_.Call(SQLCall(v1::DATABASE_ADAPTER_POSTGRES, PostgresServer::Shared().DSN(), "SELECT 1"));
  EXPECT_EQ(a.code, 0) << a.message;
}

TEST_F(SQLCalls, TwentyConcurrentCallsAllAnswer) {
  auto& platform = controller_.platform();
  for (uint64_t id = 1000; id < 1020; ++id) {
    auto call = SQLCall(v1::DATABASE_ADAPTER_MYSQL, MariaDBServer::Shared().DSN(), "SELECT SLEEP(0.2), ?");
    call.mutable_local_sql()->add_bindings()->set_int_(static_cast<int64_t>(id));
    platform.SendCall(id, call);
  }
  for (uint64_t id = 1000; id < 1020; ++id) {
    auto env = platform.WaitForAnswer(id, 20s);
    ASSERT_TRUE(env) << id;
    ASSERT_FALSE(env->has_error()) << env->error().message();
    v1::ControllerBoundResponse resp;
    ASSERT_TRUE(resp.ParseFromString(env->result().body()));
    EXPECT_EQ(resp.local_sql().rows(0).values(1).int_(), static_cast<int64_t>(id));
  }
}

}  // namespace
}  // namespace calltest
