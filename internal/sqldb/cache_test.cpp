#include "internal/sqldb/cache.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/sqldb/mysql_dsn.h"
#include "internal/sqldb/odbc_dsn.h"

namespace sqldb {
namespace {

using namespace std::chrono_literals;

TEST(NormalizeConnStringTest, RewritesOnlyWhatTheDriversNeed) {
  struct Case {
    const char* what;
    const char* adapter;
    const char* in;
    const char* out;
  } cases[] = {
      {"mssql scheme becomes sqlserver", "mssql", "mssql://sa:pw@db1:1433?database=plant",
       "sqlserver://sa:pw@db1:1433?database=plant"},
      {"sqlserver scheme stays", "mssql", "sqlserver://sa:pw@db1", "sqlserver://sa:pw@db1"},
      {"mssql key=value stays", "mssql", "server=db1;user id=sa", "server=db1;user id=sa"},
      {"mysql driver form stays", "mysql", "app:pw@tcp(db1:3306)/plant?parseTime=true",
       "app:pw@tcp(db1:3306)/plant?parseTime=true"},
      {"mysql url is rewritten", "mysql", "mysql://app:pw@db1:3306/plant?parseTime=true",
       "app:pw@tcp(db1:3306)/plant?parseTime=true"},
      {"mysql url without scheme is rewritten", "mysql", "app:pw@db1:3306/plant?parseTime=true",
       "app:pw@tcp(db1:3306)/plant?parseTime=true"},
      {"percent-decoded credentials, no port", "mysql", "mysql://us%40er:p%3Aw@db1/plant",
       "us@er:p:w@tcp(db1)/plant"},
      {"no password part", "mysql", "mysql://app@db1/plant", "app@tcp(db1)/plant"},
      {"parameters without a value dropped, first value kept", "mysql", "mysql://db1/plant?a&b=1&b=2",
       "tcp(db1)/plant?b=1"},
      {"mysql url without host stays", "mysql", "mysql:///plant", "mysql:///plant"},
      {"postgres stays", "postgres", "postgres://u@h/db", "postgres://u@h/db"},
      {"sqlite stays", "sqlite", "mssql://x", "mssql://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NormalizeConnString(c.adapter, c.in), c.out);
  }
}

TEST(NormalizeConnStringTest, RewrittenMySQLFormReadsBackAsTheURLSaid) {
  auto cfg = ParseMySQLDSN(NormalizeConnString("mysql", "mysql://a%26b:p%2Fw@[::1]:3307/my%2Fdb?x=1%262"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->user, "a&b");
  EXPECT_EQ(cfg->password, "p/w");
  EXPECT_EQ(cfg->network, "tcp");
  EXPECT_EQ(cfg->address, "[::1]:3307");
  EXPECT_EQ(cfg->database, "my/db");
  EXPECT_EQ(cfg->params.at("x"), "1&2");
}

TEST(ParseMySQLDSNTest, RejectsWhatTheDriverCannotUse) {
  for (const char* bad : {"no-slash", "app:pw@db1:3306/plant", "user@tcp(db1/plant", "u@tcp(h)/db?novalue"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMySQLDSN(bad));
  }
  auto unix_form = ParseMySQLDSN("u@unix(/run/mysqld.sock)/db");
  ASSERT_TRUE(unix_form);
  EXPECT_EQ(unix_form->address, "/run/mysqld.sock");
  auto bare = ParseMySQLDSN("/db");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->address, "127.0.0.1:3306");
}

TEST(ODBCTranslationTest, SQLServerAndOracleStringsBecomeODBCStrings) {
  struct Case {
    const char* what;
    bool oracle;
    const char* in;
    const char* out;
  } cases[] = {
      {"sqlserver url", false, "sqlserver://sa:p%3Bw@db1:1433?database=plant",
       "Driver=FreeTDS;Server=db1;Port=1433;Database=plant;UID=sa;PWD={p;w};TDS_Version=7.4;ClientCharset=UTF-8;"},
      {"sqlserver url with instance and encryption", false, "sqlserver://sa:pw@db1/SQLEXPRESS?encrypt=true",
       "Driver=FreeTDS;Server=db1\\SQLEXPRESS;UID=sa;PWD=pw;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require;"},
      {"ado form", false, "Server=tcp:db1,1444;User ID=sa;Password={a}}b};Initial Catalog=plant",
       "Driver=FreeTDS;Server=db1;Port=1444;Database=plant;UID=sa;PWD={a}}b};TDS_Version=7.4;ClientCharset=UTF-8;"},
      {"odbc string passes", false, "Driver={PostgreSQL Unicode};Server=h", "Driver={PostgreSQL Unicode};Server=h"},
      {"oracle url", true, "oracle://scott:tiger@db2:1521/ORCLPDB1",
       "Driver=Oracle;DBQ=db2:1521/ORCLPDB1;UID=scott;PWD=tiger;"},
      {"oracle ezconnect", true, "scott/ti@ger@db2/XE", "Driver=Oracle;DBQ=db2/XE;UID=scott;PWD=ti@ger;"},
      {"oracle odbc dsn passes", true, "DSN=orcl;UID=a", "DSN=orcl;UID=a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = c.oracle ? OracleToODBC(c.in) : SQLServerToODBC(c.in);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, c.out);
  }
  EXPECT_FALSE(SQLServerToODBC("just words"));
  EXPECT_FALSE(SQLServerToODBC("sqlserver://"));
  EXPECT_FALSE(OracleToODBC("no-at-sign"));
}

TEST(PoolTest, OneHandlePerAdapterAndNormalisedString) {
  Pool pool;
  auto a = pool.Get("mssql", "mssql://sa:pw@db1?database=x");
  auto b = pool.Get("mssql", "sqlserver://sa:pw@db1?database=x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto pg = pool.Get("postgres", "host=db1");
  auto lite = pool.Get("sqlite", "host=db1");
  ASSERT_TRUE(pg && lite);
  EXPECT_NE(*pg, *lite);
  EXPECT_EQ(pool.size(), 3u);
}

TEST(PoolTest, OpenFailureIsReportedAndCachesNothing) {
  Pool pool;
  auto bad = pool.Get("postgres", "host=db1 nonsense");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("sql.Open postgres: ")) << bad.error().Text();
  auto hostless = pool.Get("mysql", "mysql:///plant");
  ASSERT_FALSE(hostless);
  EXPECT_TRUE(hostless.error().Text().starts_with("sql.Open mysql: ")) << hostless.error().Text();
  EXPECT_FALSE(pool.Get("db2", "x"));
  EXPECT_EQ(pool.size(), 0u);
}

TEST(PoolTest, JanitorPassClosesHandlesUnusedForFiveMinutes) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  PoolOptions options;
  options.now = [now] { return *now; };
  Pool pool(options);
  const auto t0 = *now;
  auto old_handle = pool.Get("sqlite", ":memory:");
  ASSERT_TRUE(old_handle);
  *now += 2s;
  ASSERT_TRUE(pool.Get("sqlite", "file:other?mode=memory"));
  pool.Sweep(t0 + 299s);
  EXPECT_EQ(pool.size(), 2u);
  pool.Sweep(t0 + 301s);  // 301 s and 299 s since their last Get
  EXPECT_EQ(pool.size(), 1u);
  auto closed = (*old_handle)->Query(base::Context::Background(), "select 1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrDatabaseClosed()));
  // Asking again opens a new handle.
  auto fresh = pool.Get("sqlite", ":memory:");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *old_handle);
  EXPECT_TRUE((*fresh)->Query(base::Context::Background(), "select 1"));
}

TEST(PoolTest, CloseClosesEveryHandleAndRefusesMore) {
  Pool pool;
  auto h = pool.Get("sqlite", ":memory:");
  ASSERT_TRUE(h);
  pool.Close();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE((*h)->Query(base::Context::Background(), "select 1"));
  EXPECT_FALSE(pool.Get("sqlite", ":memory:"));
}

TEST(PoolTest, ConfinedSQLiteIsItsOwnHandleAndReachesNoOtherFile) {
  char tmpl[] = "/tmp/sqldb_confined_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/main.db";
  Pool pool;
  auto open = pool.Get("sqlite", file);
  auto confined = pool.Get("sqlite", file, OpenOptions{.sqlite_confined = true});
  ASSERT_TRUE(open && confined);
  EXPECT_NE(*open, *confined);
  const auto bg = base::Context::Background();
  ASSERT_TRUE((*confined)->Query(bg, "create table t(x)"));
  for (const std::string& sql : {"attach '" + dir + "/other.db' as o", "vacuum into '" + dir + "/copy.db'",
                                std::string("select load_extension('/nonexistent/ext')")}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE((*confined)->Query(bg, sql));
  }
  EXPECT_FALSE(std::ifstream(dir + "/other.db").good());
  EXPECT_FALSE(std::ifstream(dir + "/copy.db").good());
  // The platform's own handle keeps every statement.
  EXPECT_TRUE((*open)->Query(bg, "attach '" + dir + "/other.db' as o"));
  pool.Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sqldb
