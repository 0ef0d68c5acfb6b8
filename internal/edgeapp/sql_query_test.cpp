/*
 * Drives SQLDispatcher against real SQLite files in a temporary directory and against in-memory
 * databases. The fixture lays out one folder the policy allows and, beside it, a file standing for
 * the service's own database. Most tests go through two helpers that run a call under a context
 * that does not end and return its record or error text. The cases cover connection lookup, file
 * confinement, statements that would reach other files, value conversion both ways, and the path
 * through a Lua script.
 */
#include "internal/edgeapp/sql_query.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lua/embed/test_support.h"

namespace edgeapp {
namespace {

namespace fs = std::filesystem;
using lua::HostValue;

// The guard reads folders_ through a pointer to the fixture, so a test changes the policy by
// assigning that field, without building a new dispatcher.
class SQLQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/edgeapp_sql_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    allowed_ = dir_ + "/allowed";
    fs::create_directories(allowed_);
    own_ = dir_ + "/service/state.sqlite3";
    fs::create_directories(dir_ + "/service");
    // The file must really exist: a hard link is made to it later, and the identity comparison
    // needs its inode.
    std::ofstream(own_) << "";
    config_ = std::make_shared<MemoryConfigStore>();
    pool_ = std::make_shared<sqldb::Pool>();
    SQLiteGuard guard;
    guard.allowedFolders = [this] { return folders_; };
    guard.serviceFiles = {own_};
    folders_ = {allowed_};
    sql_ = std::make_shared<SQLDispatcher>(pool_, config_, base::Logger(), std::chrono::seconds(30), guard);
  }
  void TearDown() override {
    // Handles are closed before the directory holding their files is removed.
    pool_->Close();
    fs::remove_all(dir_);
  }

  // Query returns an error only when its context ends, which the background one does not, so a
  // missing value here is itself a failure. value_or lets the test go on after it.
  lua::SqlResult Q(lua::SqlOptions o) {
    auto r = sql_->Query(base::Context::Background(), "app", o);
    EXPECT_TRUE(r.has_value());
    return r.value_or(lua::SqlResult{});
  }
  // For calls expected to fail in the ordinary way, with the reason in err and ok left false.
  std::string Err(lua::SqlOptions o) {
    auto r = Q(std::move(o));
    EXPECT_FALSE(r.ok);
    return r.err;
  }
  static lua::SqlOptions Lite(std::string url, std::string query, bool create = false) {
    lua::SqlOptions o;
    o.adapter = "sqlite";
    o.url = std::move(url);
    o.query = std::move(query);
    o.create = create;
    return o;
  }

  std::string dir_, allowed_, own_;
  std::vector<std::string> folders_;
  std::shared_ptr<MemoryConfigStore> config_;
  std::shared_ptr<sqldb::Pool> pool_;
  std::shared_ptr<SQLDispatcher> sql_;
};

TEST_F(SQLQueryTest, OptionsAndNamedConnections) {
  // One value per shape the lookup distinguishes: a table lacking an adapter, one with an empty
  // adapter, plain text, and a number, which is unsupported.
  ASSERT_TRUE(config_->WriteEdgeApp(
      "app", ConfigMap{{"onlyURL", HostValue(lua::HostMap{{"url", HostValue(":memory:")}})},
                       {"emptyAdapter", HostValue(lua::HostMap{{"adapter", HostValue("")}, {"url", HostValue(":memory:")}})},
                       {"text", HostValue(":memory:")},
                       {"number", HostValue(3.0)}}));
  // Several cases hold more than one mistake, to fix which is reported first: the opening one has
  // a bad adapter and an unknown connection, yet the missing query wins.
  struct Case {
    const char* what;
    lua::SqlOptions o;
    const char* want;  // "" for ok
  } cases[] = {
      {"no query wins over everything", {.adapter = "Nope", .connection = "missing"}, "query is required"},
      {"no adapter before no url", {.query = "select 1"}, "adapter is required"},
      {"capital letter", {.adapter = "SQLite", .url = ":memory:", .query = "select 1"}, "unsupported adapter \"SQLite\""},
      {"no url", {.adapter = "postgres", .query = "select 1"}, "url is required"},
      {"table with only url", {.adapter = "sqlite", .connection = "onlyURL", .query = "select 1"}, ""},
      {"empty adapter keeps the call's", {.adapter = "sqlite", .connection = "emptyAdapter", .query = "select 1"}, ""},
      {"text value is the url", {.adapter = "sqlite", .connection = "text", .query = "select 1"}, ""},
      {"number", {.adapter = "sqlite", .connection = "number", .query = "select 1"},
       "connection \"number\": unsupported config shape float64"},
      {"unknown name", {.adapter = "sqlite", .connection = "missing", .query = "select 1"}, "connection \"missing\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Q(c.o);
    EXPECT_EQ(r.ok, std::string(c.want).empty());
    EXPECT_EQ(r.err, c.want);
  }
  // A dispatcher without a store still works for direct calls; only naming a connection fails,
  // with a message of its own.
  SQLDispatcher bare(pool_, nullptr, base::Logger(), std::chrono::seconds(1), {});
  auto r = bare.Query(base::Context::Background(), "app", {.adapter = "sqlite", .connection = "x", .query = "select 1"});
  EXPECT_EQ(r->err, "connection \"x\": config store not configured");
}

TEST_F(SQLQueryTest, SQLiteFilesExistAndStayInsideTheAllowedFolders) {
  const std::string db = allowed_ + "/plant.db";
  // The folder is allowed but the file is absent and create is false, so the existence check
  // answers.
  EXPECT_EQ(Err(Lite(db, "select 1")),
            "sqlite database not found at \"" + db + "\" (pass create = true to create it)");
  EXPECT_TRUE(Q(Lite(db, "create table t(x)", true)).ok);
  // Works without create because the previous call left the file in place.
  EXPECT_TRUE(Q(Lite(db, "select * from t")).ok);
  EXPECT_EQ(Err(Lite(allowed_, "select 1")), "sqlite path \"" + allowed_ + "\" is a directory");
  // Three spellings of an in-memory database. The relative "x" in the second would fail the folder
  // check if it were taken for a file.
  for (const char* memory : {":memory:", "file:x?mode=memory", "file::memory:"}) {
    SCOPED_TRACE(memory);
    EXPECT_TRUE(Q(Lite(memory, "select 1")).ok);
  }

  // The link lies inside the allowed folder but points out of it, so comparing path prefixes alone
  // would let "link/other.db" through.
  fs::create_symlink(dir_ + "/service", allowed_ + "/link");
  // In the escaped case the quoted path shows "%2e%2e" already decoded to "..", and the address
  // after the colon has it resolved to a file beside the allowed folder.
  struct Case {
    const char* what;
    std::string url;
    std::string want;
  } cases[] = {
      {"outside", dir_ + "/elsewhere.db", "sqlite path \"" + dir_ + "/elsewhere.db\": path not in policy allowlist: " + dir_ + "/elsewhere.db"},
      {"relative", "plant.db", "sqlite path \"plant.db\": path must be absolute"},
      {"escaped dots in a URI", "file:" + allowed_ + "/%2e%2e/x.db?mode=rwc",
       "sqlite path \"" + allowed_ + "/../x.db\": path not in policy allowlist: " + dir_ + "/x.db"},
      {"link out of the folder", allowed_ + "/link/other.db",
       "sqlite path \"" + allowed_ + "/link/other.db\": path not in policy allowlist: " + allowed_ + "/link/other.db"},
      {"URI authority", "file://host" + allowed_ + "/x.db", "sqlite path \"file://host" + allowed_ + "/x.db\": unsupported URI authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Passing create = true skips the existence check, so these messages come from the confinement
    // check.
    EXPECT_EQ(Err(Lite(c.url, "select 1", true)), c.want);
  }
  // The call had leave to create the file, so its absence shows that the refusal came before any
  // open.
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere.db"));

  // The service's own files are refused even when the policy allows their
  // folder: the file itself, its journals, and a hard link to it.
  folders_ = {dir_};
  // Same inode under a new name in an allowed folder: the path comparison misses it and the
  // identity comparison does not.
  fs::create_hard_link(own_, allowed_ + "/copy.db");
  // The "-wal" file does not exist here and is recognised by its name alone.
  for (const std::string& url : {own_, own_ + "-wal", "file:" + own_ + "?mode=rw", allowed_ + "/copy.db"}) {
    SCOPED_TRACE(url);
    EXPECT_NE(Err(Lite(url, "select 1", true)).find("the service's own databases are not open to edge apps"),
              std::string::npos);
  }
  // With no folders left, even the database used successfully above is refused, since the policy
  // is read on each call and before a pooled handle is used.
  folders_.clear();
  EXPECT_NE(Err(Lite(db, "select 1")).find("path not in policy allowlist"), std::string::npos);
}

TEST_F(SQLQueryTest, AttachAndExtensionsAreRefused) {
  const std::string db = allowed_ + "/a.db";
  ASSERT_TRUE(Q(Lite(db, "create table t(x)", true)).ok);
  // Each statement starts from a permitted connection and tries to go beyond it: attaching a file,
  // writing a copy, loading an extension.
  for (const std::string& sql : {"attach '" + dir_ + "/b.db' as b", "vacuum into '" + dir_ + "/c.db'",
                                std::string("select load_extension('x')")}) {
    SCOPED_TRACE(sql);
    // The "query failed: " prefix shows that the database refused the statement itself, after the
    // path checks had passed.
    EXPECT_TRUE(Err(Lite(db, sql)).starts_with("query failed: "));
  }
  EXPECT_FALSE(fs::exists(dir_ + "/b.db"));
  EXPECT_FALSE(fs::exists(dir_ + "/c.db"));
}

TEST_F(SQLQueryTest, BindingsAndRows) {
  // typeof reports how SQLite received a value, which tells an integer 2 from a float 2.0 where
  // reading the value back might not.
  auto o = Lite(":memory:", "select typeof(?1) a, typeof(?2) b, typeof(?3) c, ?4 d, ?5 e, ?6 f, 1 as a2");
  o.bindings = HostValue(lua::HostList{HostValue(int64_t{1}), HostValue(2.0), HostValue(2.5), HostValue("t"),
                                       HostValue(true), HostValue()});
  auto r = Q(o);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "a2"}));
  ASSERT_EQ(r.rows.size(), 1u);
  const auto& row = r.rows[0];
  EXPECT_EQ(row.at("a").AsString(), "integer");
  EXPECT_EQ(row.at("b").AsString(), "integer");  // a whole float is bound as an integer
  EXPECT_EQ(row.at("c").AsString(), "real");
  EXPECT_EQ(row.at("d").AsString(), "t");
  // SQLite has no boolean type, so the bound true returns as the integer 1.
  EXPECT_EQ(row.at("e").AsInteger(), 1);
  EXPECT_FALSE(row.contains("f"));  // NULL: no key

  // Rows are keyed by column name, so of two columns called x the later one, 2, remains.
  auto dup = Q(Lite(":memory:", "select 1 as x, 2 as x"));
  EXPECT_EQ(dup.rows.at(0).at("x").AsInteger(), 2);
  // Column names are available even when the statement yields no row.
  auto empty = Q(Lite(":memory:", "select 1 as x where 0"));
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.columns, std::vector<std::string>{"x"});
  EXPECT_TRUE(empty.rows.empty());
  // A DATETIME column comes back as RFC 3339 with whole seconds.
  const std::string db = allowed_ + "/t.db";
  ASSERT_TRUE(Q(Lite(db, "create table e(at datetime)", true)).ok);
  // A statement that returns no rows goes through the same call and still reports ok.
  ASSERT_TRUE(Q(Lite(db, "insert into e values ('2024-05-01 12:30:45.123')")).ok);
  EXPECT_EQ(Q(Lite(db, "select at from e")).rows.at(0).at("at").AsString(), "2024-05-01T12:30:45Z");

  // In the nested case the first element is fine, so the message must point to the second, as
  // "binding 2".
  struct Case {
    const char* what;
    HostValue bindings;
    const char* want;
  } bad[] = {
      {"text keys", HostValue(lua::HostMap{{"a", HostValue(int64_t{1})}}), "bindings must be a table"},
      {"a number", HostValue(int64_t{1}), "bindings must be a table"},
      {"nested", HostValue(lua::HostList{HostValue(int64_t{1}), HostValue(lua::HostList{HostValue(int64_t{1})})}),
       "binding 2: unsupported type []any"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto q = Lite(":memory:", "select ?");
    q.bindings = c.bindings;
    EXPECT_EQ(Err(q), c.want);
  }
  auto none = Lite(":memory:", "select 1");
  // An empty map stands for the empty table a script may pass, and means no parameters.
  none.bindings = HostValue(lua::HostMap{});
  EXPECT_TRUE(Q(none).ok);
}

TEST_F(SQLQueryTest, ThroughTheScriptAnEndedRunRaisesAndBadTextCannotBeReturned) {
  // From here the calls pass through the option and result codecs as well, not just the
  // dispatcher.
  auto env = lua::testing::Env({sql_->QueryFn("app")});
  ASSERT_TRUE(env);
  EXPECT_EQ(lua::testing::RunText(env, "return trellan.sql.query({adapter = 'sqlite', url = ':memory:', "
                                       "query = 'select 1 as one'}).rows[1].one"),
            "1");
  // An ordinary failure does not raise: the script goes on and reads the text from err.
  EXPECT_EQ(lua::testing::RunText(env, "return trellan.sql.query({}).err"), "\"query is required\"");
  // The blob is the single byte 0xFF, which is not valid UTF-8, so the run yields an error text
  // instead of a value.
  EXPECT_NE(lua::testing::RunText(env, "return trellan.sql.query({adapter = 'sqlite', url = ':memory:', "
                                       "query = \"select x'ff' as b\"})")
                .find("invalid"),
            std::string::npos);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto r = sql_->Query(ctx, "app", Lite(":memory:", "select 1"));
  // The same statement succeeds under a live context; here the call returns the context's own
  // error and no record at all.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ContextCanceled()));
}

}  // namespace
}  // namespace edgeapp
