// The SQL call handler over real databases: SQLite files, and PostgreSQL
// and MariaDB servers started once for this binary.
#include "internal/handlers/sql_handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/scripting/dispatcher.h"
#include "internal/sqldb/testpeers.h"

namespace handlers {
namespace {

namespace v1 = tarnwick::trellan::v1;
using namespace std::chrono_literals;
using sqldb::testpeers::MariaDBServer;
using sqldb::testpeers::PostgresServer;

// Builds the smallest request the handler accepts. Bindings, connection_string and the script stay
// unset, so a test adds just what it is about.
v1::DeviceSQLRequest Request(v1::DatabaseAdapter adapter, const std::string& url, const std::string& query) {
  v1::DeviceSQLRequest r;
  r.set_query(query);
  r.mutable_connection_config()->set_adapter(adapter);
  r.mutable_connection_config()->set_url(url);
  return r;
}

// A database file of this run, removed when the binary ends.
std::string TempDB(const std::string& name) {
  // Never destroyed, so the removal at exit can still read it.
  static const std::string& dir = *[] {
    // The process id in the name keeps two runs of the binary at the same time out of each other's
    // files.
    auto d = std::filesystem::temp_directory_path() / fmt::format("sql-handler-{}", ::getpid());
    std::filesystem::create_directories(d);
    // The lambda names dir without a capture, which works because dir is static. It runs at exit,
    // long after the initialiser has finished.
    std::atexit([] { std::filesystem::remove_all(dir); });
    return new std::string(d.string());
  }();
  auto p = std::filesystem::path(dir) / (name + ".db");
  // Both forms of a test ask for the same name, so a file left by the first form is removed here
  // and the second starts without one.
  std::filesystem::remove(p);
  return p.string();
}

// The wire form of the handler read back into its message: the same answer
// whatever form the link takes it in.
SQLCallHandler ReadBack(SQLWireHandler wire) {
  // Errors pass through unchanged, so one set of expected error texts serves both forms. Bytes
  // that do not parse, or are flagged as invalid UTF-8, become an error of their own and fail the
  // test that called.
  return [wire = std::move(wire)](const base::Context& ctx,
                                  const v1::DeviceSQLRequest& req) -> base::Result<v1::DeviceSQLResponse> {
    auto bytes = wire(ctx, req);
    if (!bytes) return std::unexpected(bytes.error());
    v1::DeviceSQLResponse resp;
    if (!bytes->valid_utf8 || !resp.ParseFromString(std::string(bytes->bytes()))) {
      return base::Fail("wire form does not read back");
    }
    return resp;
  };
}

enum class Form { kMessage, kWire };

// Each TEST_P runs once per Form on a new fixture, so the cache, the log lines and edit start
// fresh. The member order matters: handler is built from cache, log and post, so those must be
// declared, and so initialised, before it.
struct HandlerTest : ::testing::TestWithParam<Form> {
  static void SetUpTestSuite() { sqldb::testpeers::StartSharedServers(); }
  std::shared_ptr<sqldb::Pool> cache = std::make_shared<sqldb::Pool>();
  std::vector<std::string> lines;
  // Guards lines, because the concurrent test logs from many threads. The members post touches
  // need no lock, as that test sends no script.
  std::mutex mu;
  // A stand-in for the script runner: applies edit to the JSON text.
  std::function<base::Result<std::string>(std::string)> edit = [](std::string j) { return j; };
  std::string last_script;
  // Set to debug level because the line logged for a success is a DEBUG line; a higher level would
  // leave lines empty.
  base::Logger log = base::Logger::ToFunction(
      [this](std::string_view l) {
        std::lock_guard g(mu);
        lines.emplace_back(l);
      },
      base::LogLevel::kDebug);
  // Captures the fixture, not edit itself, so a test can assign a new edit after the handler is
  // built and the next call uses it.
  SQLPostProcessor post = [this](const base::Context&, const std::string& script, std::string json) {
    last_script = script;
    return edit(std::move(json));
  };
  SQLCallHandler handler =
      GetParam() == Form::kMessage ? NewSQLHandler(cache, log, post) : ReadBack(NewSQLWireHandler(cache, log, post));
};

INSTANTIATE_TEST_SUITE_P(Forms, HandlerTest, ::testing::Values(Form::kMessage, Form::kWire),
                         [](const auto& info) { return info.param == Form::kMessage ? "Message" : "Wire"; });

TEST_P(HandlerTest, RequestsWithoutWhatTheCallNeedsFail) {
  const std::string db = TempDB("bad");
  // Each change breaks a request that would otherwise succeed, and want is the start of the error
  // it must give. The first case clears the connection as well, which shows that the query is
  // checked before it.
  struct Case {
    const char* what;
    std::function<void(v1::DeviceSQLRequest&)> change;
    std::string want;
  } cases[] = {
      {"empty query", [](auto& r) { r.clear_query(); r.clear_connection_config(); }, "query is required"},
      {"no connection", [](auto& r) { r.clear_connection_config(); }, "connection_config.adapter is required"},
      {"no adapter", [](auto& r) { r.mutable_connection_config()->clear_adapter(); },
       "connection_config.adapter is required"},
      {"unspecified adapter",
       [](auto& r) { r.mutable_connection_config()->set_adapter(v1::DATABASE_ADAPTER_UNSPECIFIED); },
       "unsupported adapter: DATABASE_ADAPTER_UNSPECIFIED"},
      {"unknown adapter number",
       [](auto& r) { r.mutable_connection_config()->set_adapter(static_cast<v1::DatabaseAdapter>(42)); },
       "unsupported adapter: 42"},
      {"no url", [](auto& r) { r.mutable_connection_config()->clear_url(); },
       "connection_config: url or connection_string required"},
      {"empty connection string and empty url",
       [](auto& r) {
         r.mutable_connection_config()->set_url("");
         r.mutable_connection_config()->set_connection_string("");
       },
       "connection_config: url or connection_string required"},
      {"string the driver rejects",
       [](auto& r) {
         r.mutable_connection_config()->set_adapter(v1::DATABASE_ADAPTER_POSTGRES);
         // The word without "=" is refused while the connection string is read, so the error has
         // the "database connection failed" prefix. No server is contacted for it.
         r.mutable_connection_config()->set_url("host=x bogus");
       },
       "database connection failed: sql.Open postgres: missing \"=\" after \"bogus\" in connection info string"},
      {"syntax error", [](auto& r) { r.set_query("SELEC 1"); }, "query failed: near \"SELEC\": syntax error"},
      {"unreachable server",
       [](auto& r) {
         r.mutable_connection_config()->set_adapter(v1::DATABASE_ADAPTER_MYSQL);
         // Nothing is expected to listen on a free port. The string itself is well formed, so the
         // failure is reported under "query failed", unlike the rejected string above.
         r.mutable_connection_config()->set_url(fmt::format("mysql://root@127.0.0.1:{}/x", testsupport::FreeTCPPort()));
       },
       "query failed: Error 2002 (HY000): Can't connect to server on '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one case's change cannot leak into the next.
    auto req = Request(v1::DATABASE_ADAPTER_SQLITE, db, "SELECT 1");
    c.change(req);
    auto r = handler(base::Context::Background(), req);
    ASSERT_FALSE(r);
    // Compares the start only, since a driver may add details of its own after the expected text.
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
  EXPECT_TRUE(lines.empty());  // failures are not logged
}

// SQLite creates the file when the statement writes to it, so which file exists tells which
// setting was used. TempDB has removed both files beforehand.
TEST_P(HandlerTest, ConnectionStringWinsOverURLUnlessEmpty) {
  const std::string a = TempDB("a"), b = TempDB("b");
  auto req = Request(v1::DATABASE_ADAPTER_SQLITE, a, "CREATE TABLE IF NOT EXISTS which (n INTEGER)");
  req.mutable_connection_config()->set_connection_string(b);
  ASSERT_TRUE(handler(base::Context::Background(), req));
  EXPECT_TRUE(std::filesystem::exists(b));
  EXPECT_FALSE(std::filesystem::exists(a));
  // Set but empty counts as absent: the call falls back to the URL and creates file a, which the
  // first call left untouched.
  req.mutable_connection_config()->set_connection_string("");
  ASSERT_TRUE(handler(base::Context::Background(), req));
  EXPECT_TRUE(std::filesystem::exists(a));
}

struct Want {
  // For kInt, kDouble and kBool the expected value is in number, where any nonzero number means
  // true; for kString and kData it is in text. kNull uses neither.
  enum { kNull, kInt, kDouble, kBool, kString, kData } kind;
  std::string text;  // the string or data
  double number = 0;
};

// A protobuf accessor gives zero or an empty string when another kind is set. An expected value
// that is neither therefore also proves the kind, as 42 or "hello" does.
void ExpectValue(const v1::SQLBindingValue& v, const Want& w) {
  switch (w.kind) {
    case Want::kNull: EXPECT_TRUE(v.has_null()); break;
    case Want::kInt: EXPECT_EQ(v.int_(), static_cast<int64_t>(w.number)); break;
    case Want::kDouble: EXPECT_EQ(v.double_(), w.number); break;
    case Want::kBool: EXPECT_EQ(v.bool_(), w.number != 0); break;
    case Want::kString: EXPECT_EQ(v.string(), w.text); break;
    case Want::kData: EXPECT_EQ(v.data(), w.text); break;
  }
}

TEST_P(HandlerTest, RowsComeBackConvertedFromEveryDatabase) {
  auto& pg = PostgresServer::Shared();
  auto& maria = MariaDBServer::Shared();
  // One list serves all three databases, in column order. The two servers return a time with half
  // a second, 12:30:45.5, and the expected text has whole seconds, so the fraction must be
  // dropped. The byte string is given its length because it starts with a NUL.
  const std::vector<Want> want{{Want::kInt, "", 42},
                               {Want::kDouble, "", 2.5},
                               {Want::kString, "t\u00e9xt"},
                               {Want::kData, std::string("\x00\x01", 2)},
                               {Want::kString, "2024-05-01T12:30:45Z"},
                               {Want::kNull, ""},
                               {Want::kString, "hello"}};
  // The queries select the same seven columns, each in its database's own syntax. SQLite supplies
  // the time as text already in the expected form.
  struct Case {
    const char* what;
    v1::DatabaseAdapter adapter;
    std::string url, query;
  } cases[] = {
      {"postgres", v1::DATABASE_ADAPTER_POSTGRES, pg.DSN(),
       "SELECT 42 AS i, 2.5::float8 AS f, 't\u00e9xt' AS s, '\\x0001'::bytea AS b, "
       "TIMESTAMPTZ '2024-05-01 12:30:45.5+00' AT TIME ZONE 'UTC' AS ts, NULL AS n, $1::text AS arg"},
      {"mariadb over a mysql URL", v1::DATABASE_ADAPTER_MYSQL, fmt::format("mysql://root@127.0.0.1:{}/", maria.port()),
       "SELECT 42 AS i, CAST(2.5 AS DOUBLE) AS f, 't\u00e9xt' AS s, X'0001' AS b, "
       "CAST('2024-05-01 12:30:45.5' AS DATETIME(1)) AS ts, NULL AS n, ? AS arg"},
      {"sqlite", v1::DATABASE_ADAPTER_SQLITE, ":memory:",
       "SELECT 42 AS i, 2.5 AS f, 't\u00e9xt' AS s, X'0001' AS b, '2024-05-01T12:30:45Z' AS ts, NULL AS n, ? AS arg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = Request(c.adapter, c.url, c.query);
    // Fills the single placeholder, $1 for PostgreSQL and ? for the others, and comes back as the
    // last column.
    req.add_bindings()->set_string("hello");
    auto r = handler(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(std::vector<std::string>(r->columns().begin(), r->columns().end()),
              (std::vector<std::string>{"i", "f", "s", "b", "ts", "n", "arg"}));
    ASSERT_EQ(r->rows_size(), 1);
    ASSERT_EQ(r->rows(0).values_size(), 7);
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(r->columns(static_cast<int>(i)));
      ExpectValue(r->rows(0).values(static_cast<int>(i)), want[i]);
    }
    EXPECT_TRUE(r->has_execution_time_ms());
    // The statement goes down the row-returning path, so the count of affected rows stays unset,
    // not zero.
    EXPECT_FALSE(r->has_rows_affected());
  }
  std::lock_guard g(mu);
  // One line per successful call, in the order of the cases, so lines[0] belongs to PostgreSQL.
  ASSERT_EQ(lines.size(), 3u);
  // The pattern stops before the value of execution_ms, which differs from run to run.
  EXPECT_NE(lines[0].find(R"("msg":"SQL RPC completed","adapter":"postgres","rows":1,"execution_ms":)"),
            std::string::npos)
      << lines[0];
}

TEST_P(HandlerTest, BindingsOfEveryKindReachTheStatement) {
  auto req = Request(v1::DATABASE_ADAPTER_SQLITE, ":memory:",
                     "SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5), typeof(?6), typeof(?7), ?4");
  // SQLite's typeof reports the storage class each binding arrived as. Numbered placeholders let
  // ?4 appear twice, once for its type and once for its value.
  req.add_bindings()->mutable_null();
  req.add_bindings();  // an entry without a kind is NULL too
  req.add_bindings()->set_string("s");
  // The magnitude is 2^53 + 1, which a double cannot hold. A detour through double would give
  // -9007199254740992 and fail the last check.
  req.add_bindings()->set_int_(-9007199254740993);
  req.add_bindings()->set_double_(0.5);
  // SQLite has no boolean storage class, so true is expected to arrive as an integer.
  req.add_bindings()->set_bool_(true);
  // The length is passed explicitly, since a single NUL byte would otherwise read as an empty
  // string.
  req.add_bindings()->set_data(std::string("\0", 1));
  auto r = handler(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> types;
  for (int i = 0; i < 7; ++i) types.push_back(r->rows(0).values(i).string());
  EXPECT_EQ(types, (std::vector<std::string>{"null", "null", "text", "integer", "real", "integer", "blob"}));
  EXPECT_EQ(r->rows(0).values(7).int_(), -9007199254740993);
}

TEST_P(HandlerTest, StatementWithoutResultSetAnswersEmptyRows) {
  // A file keeps the table between the two calls.
  const std::string db = TempDB("update");
  ASSERT_TRUE(handler(base::Context::Background(),
                      Request(v1::DATABASE_ADAPTER_SQLITE, db, "CREATE TABLE t (n INTEGER)")));
  // An UPDATE yields no columns, which must be answered as an empty success and not as an error.
  auto r = handler(base::Context::Background(), Request(v1::DATABASE_ADAPTER_SQLITE, db, "UPDATE t SET n = 1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->columns_size(), 0);
  EXPECT_EQ(r->rows_size(), 0);
  EXPECT_FALSE(r->has_rows_affected());
  EXPECT_TRUE(r->has_execution_time_ms());
}

TEST_P(HandlerTest, PostProcessingReshapesTheAnswer) {
  auto req = Request(v1::DATABASE_ADAPTER_SQLITE, ":memory:", "SELECT 42 AS n, 'x' AS s, NULL AS z");
  req.set_post_process_script("-- the script");
  // Unchanged text: the integer comes back as a double.
  auto same = handler(base::Context::Background(), req);
  ASSERT_TRUE(same) << same.error().Text();
  // The script text must reach the post-processor exactly as it was sent.
  EXPECT_EQ(last_script, "-- the script");
  // JSON has one number type, and SQLResponseFromJSON stores each number as a double, so int_
  // would read 0 here.
  EXPECT_EQ(same->rows(0).values(0).double_(), 42);
  EXPECT_EQ(same->rows(0).values(1).string(), "x");
  EXPECT_TRUE(same->rows(0).values(2).has_null());
  EXPECT_TRUE(same->has_execution_time_ms());

  // A renamed column without renamed row keys reads null in every row.
  edit = [](std::string j) -> base::Result<std::string> {
    auto doc = boost::json::parse(j).as_object();
    // The row objects still have the key "n", so the lookup of "count" finds nothing and gives
    // null.
    doc["columns"].as_array()[0] = "count";
    doc["rowCount"] = 1000;
    return boost::json::serialize(doc);
  };
  auto renamed = handler(base::Context::Background(), req);
  ASSERT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(renamed->columns(0), "count");
  EXPECT_TRUE(renamed->rows(0).values(0).has_null());
  // The rowCount of 1000 set by the edit has no effect; the answer holds as many rows as the
  // "rows" array does.
  EXPECT_EQ(renamed->rows_size(), 1);

  edit = [](std::string) -> base::Result<std::string> { return std::string("{not json"); };
  auto broken = handler(base::Context::Background(), req);
  ASSERT_FALSE(broken);
  // The rest of the text is the JSON parser's own message, so only the prefix is compared.
  EXPECT_TRUE(broken.error().Text().starts_with("post-process failed: post-process result invalid JSON: "))
      << broken.error().Text();

  edit = [](std::string) -> base::Result<std::string> { return base::Fail("lua exec: boom"); };
  auto failed = handler(base::Context::Background(), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "post-process failed: lua exec: boom");

  // An empty script is no script.
  req.set_post_process_script("");
  auto plain = handler(base::Context::Background(), req);
  ASSERT_TRUE(plain);
  // Without a script the answer skips the JSON round trip, so the column keeps its integer kind.
  EXPECT_EQ(plain->rows(0).values(0).int_(), 42);
}

// Uses a real script pool in place of the fixture's edit function, so the script goes through the
// actual sql.getResponse and sql.setResponse.
TEST(SQLHandlerScriptTest, ScriptRunnerReshapesTheRows) {
  auto scripts = scripting::Pool::NewPoolWithDispatcher(
      {1000, 0, 0}, std::make_shared<scripting::Dispatcher>(base::Logger(), nullptr), base::Logger());
  auto handler = NewSQLHandler(std::make_shared<sqldb::Pool>(), base::Logger(), scripts);
  // ORDER BY fixes the row order, on which the joined name "ab" depends.
  auto req = Request(v1::DATABASE_ADAPTER_SQLITE, ":memory:",
                     "SELECT 'a' AS name, 2 AS n UNION ALL SELECT 'b', 5 ORDER BY 1");
  // The keys of the new row must equal the new column names, because values are looked up by name
  // when the text is read back.
  req.set_post_process_script(R"(
    local r = json.decode(sql.getResponse())
    local total = 0
    for _, row in ipairs(r.rows) do total = total + row.n end
    sql.setResponse(json.encode({columns = {"names", "total"},
                                 rows = {{names = r.rows[1].name .. r.rows[2].name, total = total}}}))
  )");
  auto r = handler(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->columns_size(), 2);
  EXPECT_EQ(r->columns(1), "total");
  ASSERT_EQ(r->rows_size(), 1);
  EXPECT_EQ(r->rows(0).values(0).string(), "ab");
  // 2 + 5 from the two rows, as a double like every number that has been through a script.
  EXPECT_EQ(r->rows(0).values(1).double_(), 7);

  // Separates the stages a script can fail at: compiling, running, and the text it leaves. '[1,
  // 2]' is valid JSON and passes the script function, but is refused when read as a response; '{'
  // already fails inside sql.setResponse.
  struct Case {
    const char* what;
    const char* script;
    const char* want;  // the start of the error
  } cases[] = {
      {"script error", "error('boom')", "post-process failed: lua exec: "},
      {"compile error", "return +", "post-process failed: lua compile \"script\": "},
      {"text that is not the shape", "sql.setResponse('[1, 2]')",
       "post-process failed: post-process result invalid JSON: "},
      {"invalid JSON refused by the script function", "sql.setResponse('{')", "post-process failed: lua exec: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    req.set_post_process_script(c.script);
    auto failed = handler(base::Context::Background(), req);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Text().starts_with(c.want)) << failed.error().Text();
  }
  // Must come after the other cases: once the pool is closed, a request with a script fails with
  // the pool's own error.
  scripts->Close();
  req.set_post_process_script("return 1");
  auto closed = handler(base::Context::Background(), req);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "post-process failed: Lua pool is closed");
}

TEST_P(HandlerTest, CallContextEndingCancelsTheQuery) {
  auto req = Request(v1::DATABASE_ADAPTER_POSTGRES, PostgresServer::Shared().DSN(), "SELECT pg_sleep(30)");
  // The deadline is far shorter than the 30 second sleep, so the call can only end early by being
  // cancelled.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto r = handler(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "query failed: context deadline exceeded");
  // The cached handle stays and serves the next call.
  req.set_query("SELECT 1");
  EXPECT_TRUE(handler(base::Context::Background(), req));
  // Still one handle: the timed-out call and the one after it share the same cache entry.
  EXPECT_EQ(cache->size(), 1u);
}

TEST_P(HandlerTest, TwentyConcurrentCallsOnOneHandleAllAnswer) {
  // Counted in the threads and checked once after the join.
  std::atomic<int> ok{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 20; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them thanks to the join.
    calls.emplace_back([&, i] {
      // The sleep makes the calls overlap. Each one sends its own number and expects it back, so
      // an answer delivered to the wrong call would not be counted.
      auto req = Request(v1::DATABASE_ADAPTER_MYSQL, MariaDBServer::Shared().DSN(), "SELECT SLEEP(0.1), ?");
      req.add_bindings()->set_int_(i);
      auto r = handler(base::Context::Background(), req);
      if (r && r->rows_size() == 1 && r->rows(0).values(1).int_() == i) ++ok;
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok, 20);
  // Twenty calls, possibly all first to ask for this connection, must still leave a single handle
  // in the cache.
  EXPECT_EQ(cache->size(), 1u);
}

}  // namespace
}  // namespace handlers
