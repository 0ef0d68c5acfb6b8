/*
 * Runs the script-visible io and http functions through a real Pool and engine, and calls the file
 * helpers directly where a script cannot build the input. Each test starts with a fresh temporary
 * tree and an empty policy, so io calls are refused until the test calls Allow(). Outcomes are
 * compared as debug text, which is why scripts pack a call's results into one table. HTTP calls go
 * to a local server that answers through Route.
 */
#include "internal/scripting/dispatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/httpclient/test_server.h"
#include "internal/pathpolicy/policy_holder.h"
#include "internal/scripting/pool.h"

namespace scripting {
namespace {

namespace fs = std::filesystem;
using httpclient::testing::Reply;
using httpclient::testing::SeenRequest;
using httpclient::testing::TestServer;

// Puts a value or an error into one string, so a raised script error can be searched for its kind,
// such as invalidReturn, like any other output.
std::string Show(const base::Result<DynamicValue>& r) { return r ? lua::DebugText(*r) : "error: " + r.error().Text(); }

// engine_ is declared last and so is destroyed first, before the pool it came from.
class HostFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/scripting-io-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "outside");
    // The fixture keeps its own handle to the holder given to the dispatcher. Replace() therefore
    // reaches the engine acquired below without a new pool.
    policy_ = std::make_shared<pathpolicy::PolicyHolder>();
    auto dispatcher = std::make_shared<Dispatcher>(base::Logger(), policy_);
    pool_ = Pool::NewPoolWithDispatcher({5000, 0, 0}, dispatcher, base::Logger());
    auto e = pool_->Acquire();
    ASSERT_TRUE(e.has_value());
    engine_ = std::move(*e);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Lists only the data folder; its sibling "outside" stays refused, which the link and root
  // checks rely on.
  void Allow() { policy_->Replace({{(root_ / "data").string()}, {}}); }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  // Runs source with `dir` set to the data folder's path.
  std::string Run(const std::string& source, const base::Context& ctx = base::Context::Background()) {
    return Show(engine_->Execute(ctx, source, {{"dir", P("data")}, {"root", root_.string()}}));
  }

  fs::path root_;
  std::shared_ptr<pathpolicy::PolicyHolder> policy_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(HostFunctionsTest, EmptyAllowListRefusesEverything) {
  std::ofstream(P("data/x")) << "x";
  // The "/./" is gone from the expected message because the path is cleaned before it is reported.
  // tostring(c) keeps a nil first result from leaving a hole in the returned list.
  EXPECT_EQ(Run("local c, e = io.read(dir .. '/./x') return {tostring(c), e}"),
            "[\"nil\",\"path not in policy allowlist: " + P("data/x") + "\"]");
  // The file is there, yet the answer is false: a refused path looks the same as a missing one.
  EXPECT_EQ(Run("return io.exists(dir .. '/x')"), "false");
  EXPECT_EQ(Run("return {io.write(dir .. '/y', 'y')}"), "[false,\"path not in policy allowlist: " + P("data/y") + "\"]");
}

TEST_F(HostFunctionsTest, FileFunctions) {
  Allow();
  EXPECT_EQ(Run("return {io.write(dir .. '/new/deep/f.txt', 'hello')}"), "[true]");
  EXPECT_EQ(Run("return {io.read(dir .. '/new/deep/f.txt')}"), "[\"hello\"]");
  struct stat st;
  ASSERT_EQ(::stat(P("data/new/deep").c_str(), &st), 0);
  // The mask removes nothing from 0755, so this expects a umask such as 022; under 077 mkdir would
  // leave 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u);
  EXPECT_EQ(Run("return io.exists(dir .. '/new')"), "true");
  EXPECT_EQ(Run("return io.exists(dir .. '/none')"), "false");

  fs::create_directories(root_ / "data/list/a");
  std::ofstream(P("data/list/b")) << "";
  EXPECT_EQ(Run("return {io.list(dir .. '/list')}"), "[[\"a/\",\"b\"]]");
  // The folder still holds entries, so rmdir fails. Only the eight characters of [false," are
  // compared, as the rest is the system's own message.
  EXPECT_EQ(Run("return {io.delete(dir .. '/list')}").substr(0, 8), "[false,\"");
  EXPECT_EQ(Run("return {io.delete(dir .. '/list/b')}"), "[true]");
  EXPECT_FALSE(fs::exists(root_ / "data/list/b"));

  auto missing = Run("local c, e = io.read(dir .. '/none') return {tostring(c), e}");
  EXPECT_TRUE(missing.starts_with("[\"nil\",\"file not found: stat " + P("data/none"))) << missing;

  // Scripts cannot build strings past the limit themselves: the limits of
  // the file work are checked directly.
  const std::string limit = std::to_string(kMaxIOBytes);
  const std::string big = P("data/big");
  // Refused before the file is opened, so the next write is the one that creates it.
  EXPECT_EQ(WriteFileForIO(big, std::string(kMaxIOBytes + 1, 'x')).error().Text(),
            "content too large (max " + limit + " bytes)");
  ASSERT_TRUE(WriteFileForIO(big, std::string(kMaxIOBytes, 'x')).has_value());
  EXPECT_EQ(ReadFileForIO(big).value().size(), static_cast<size_t>(kMaxIOBytes));
  // One byte more gives 10485761, the size that stat reports and the message repeats.
  std::ofstream(big, std::ios::app) << "x";
  EXPECT_EQ(Run("local c, e = io.read(dir .. '/big') return {tostring(c), e}"),
            "[\"nil\",\"file too large: " + std::to_string(kMaxIOBytes + 1) + " bytes (max " + limit + ")\"]");
  ::mkfifo(P("data/fifo").c_str(), 0644);
  // The FIFO has no writer, so a blocking open would hang the test here.
  EXPECT_EQ(ReadFileForIO(P("data/fifo")).error().Text(), "read " + P("data/fifo") + ": not a regular file");

  // A file that is not UTF-8 cannot become a script string: the call raises.
  std::ofstream(P("data/latin")) << "\xff";
  EXPECT_NE(Run("return io.read(dir .. '/latin')").find("invalidReturn"), std::string::npos);
  // Wrong argument types raise.
  EXPECT_NE(Run("return io.read(5)").find("invalidArgument"), std::string::npos);
  // Outside and through links.
  fs::create_symlink(root_ / "outside", root_ / "data" / "out");
  // The text of the path lies inside data, but the link leads out. The message names the path as
  // given, not the link's target.
  EXPECT_EQ(Run("return {io.write(dir .. '/out/f', 'x')}"),
            "[false,\"path not in policy allowlist: " + P("data/out/f") + "\"]");
  EXPECT_FALSE(fs::exists(root_ / "outside" / "f"));
  EXPECT_EQ(Run("local c, e = io.read(root .. '/outside') return {tostring(c), e}"), "[\"nil\",\"path not in policy allowlist: " + P("outside") + "\"]");
  EXPECT_EQ(Run("local c, e = io.read('data/x') return {tostring(c), e}"), "[\"nil\",\"path must be absolute\"]");
  EXPECT_EQ(Run("local c, e = io.read('') return {tostring(c), e}"), "[\"nil\",\"path is required\"]");
  // C++ turns the double backslash into one, leaving \0 for Lua to turn into the null byte.
  EXPECT_EQ(Run("local c, e = io.read(dir .. '/a\\0b') return {tostring(c), e}"), "[\"nil\",\"path contains null byte\"]");
  // A pushed policy applies to the next call.
  policy_->Replace({});
  // The folder still exists from the first write, so false can only come from the emptied policy.
  EXPECT_EQ(Run("return io.exists(dir .. '/new')"), "false");
}

Reply Route(const SeenRequest& r, TestServer& s) {
  // Two headers differ only in case; the test expects them under X-Thing with the first value,
  // "1".
  if (r.target == "/missing") return {404, {{"x-thing", "1"}, {"X-Thing", "2"}}, "gone"};
  if (r.target == "/echo") {
    // Joins what arrived into one string, so a single comparison covers method, body and header.
    return {200, {}, r.method + "|" + r.body + "|" + r.Header("Content-Type")};
  }
  if (r.target == "/slow") {
    // Five seconds outlasts both the 0.2 second timeout and the 200 ms run deadline tried against
    // this target.
    s.WaitStopping(std::chrono::seconds(5));
    return {200, {}, ""};
  }
  if (r.target == "/big") return {200, {}, std::string(static_cast<size_t>(kMaxIOBytes) + 1, 'x')};
  if (r.target == "/exact") return {200, {}, std::string(static_cast<size_t>(kMaxIOBytes), 'x')};
  if (r.target == "/latin") return {200, {}, "\xff"};
  return {200, {}, "ok"};
}

TEST_F(HostFunctionsTest, HttpRequest) {
  TestServer server(Route);
  auto run = [&](const std::string& source) {
    return Show(engine_->Execute(base::Context::Background(), source, {{"base", server.Url("")}}));
  };
  EXPECT_EQ(run("local r, e = http.request(base .. '/') return {r.statusCode, r.body, e}"), "[200,\"ok\"]");
  EXPECT_EQ(server.Requests().back().method, "GET");
  // A 404 is an ordinary response with a body, not a second result.
  EXPECT_EQ(run("local r = http.request(base .. '/missing') return {r.statusCode, r.body, r.headers['X-Thing']}"),
            "[404,\"gone\",\"1\"]");
  EXPECT_EQ(run("return http.request(base .. '/echo', {method = 'post', body = 'b', "
                "headers = {['content-type'] = 'text/x'}}).body"),
            "\"POST|b|text/x\"");
  // Zero is refused like a negative number; it does not mean "no timeout".
  for (const char* t : {"0", "-1"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(run(std::string("local r, e = http.request(base .. '/', {timeout = ") + t + "}) return {tostring(r), e}"),
              "[\"nil\",\"invalidArgument at 0:0: HTTP timeout must be positive\"]");
  }
  auto started = std::chrono::steady_clock::now();
  auto slow = run("local r, e = http.request(base .. '/slow', {timeout = 0.2}) return {tostring(r), e}");
  EXPECT_TRUE(slow.starts_with("[\"nil\",\"hostError at 0:0: GET ")) << slow;
  // Three seconds is below the server's five, so passing shows that the client's timeout ended the
  // call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(run("local r, e = http.request(base .. '/big') return {tostring(r), e}"), "[\"nil\",\"hostError at 0:0: HTTP response exceeds size limit\"]");
  EXPECT_EQ(run("return #http.request(base .. '/exact').body"), std::to_string(kMaxIOBytes));
  auto refused = run("local r, e = http.request('http://127.0.0.1:1/') return {tostring(r), e}");
  EXPECT_TRUE(refused.starts_with("[\"nil\",\"hostError at 0:0: ")) << refused;
  // The bracket is never closed, so the url itself is at fault and the kind is invalidArgument,
  // unlike the refused connection above.
  auto bad_url = run("local r, e = http.request('http://[::1') return {tostring(r), e}");
  EXPECT_TRUE(bad_url.starts_with("[\"nil\",\"invalidArgument at 0:0: ")) << bad_url;
  EXPECT_NE(run("return http.request(base .. '/latin')").find("invalidReturn"), std::string::npos);
  EXPECT_NE(run("return http.request(base, {headers = {a = 1}})").find("invalidArgument"), std::string::npos);

  // The run's own deadline during a request ends the run: no second result.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  // The script would return e if the request handed back an error; instead Execute itself has to
  // fail.
  auto ended = engine_->Execute(ctx, "local r, e = http.request(base .. '/slow') return e", {{"base", server.Url("")}});
  cancel();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Text().starts_with("lua exec: ")) << ended.error().Text();
}

}  // namespace
}  // namespace scripting
