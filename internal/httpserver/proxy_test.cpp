/*
 * Calls Proxy::Serve directly, without sockets, and checks what goes to the platform, what comes
 * back to the client and what is left in the outbox. A scripted callback plays the platform and a
 * scripted gateway plays the middleware; both keep what they were given for the test to look at
 * afterwards. Forwarding and middleware tests run on the no-op outbox, while those about offline
 * storage use a real SQLite one whose records can be counted and read back. The callbacks point
 * back into the fakes, so a test declares these before its Proxy and they outlive it.
 */
#include "internal/httpserver/proxy.h"

#include <mutex>

#include <gtest/gtest.h>

#include "internal/httpserver/test_outbox.h"
#include "internal/outbox/noop_outbox.h"
#include "internal/transport/errors.h"

namespace httpserver {
namespace {

// Records what the platform was asked and answers as told.
struct FakeCloud {
  // Held while the callback records and answers. The tests read calls without it, but only after
  // Serve has returned.
  std::mutex mu;
  std::vector<v1::CloudBoundCall> calls;
  // Set this before a call can get here: an empty std::function throws when it is called.
  std::function<base::Result<v1::CloudBoundResponse>(const v1::CloudBoundCall&)> answer;

  // The callback holds a bare pointer to this object, so it must neither move nor end before the
  // proxy. It reads answer afresh on each call, which lets a test swap the answer between
  // requests. The call is recorded first, so a failing answer still leaves its trace in calls.
  CloudCall fn() {
    return [this](const base::Context&, const v1::CloudBoundCall& c) {
      std::lock_guard lock(mu);
      calls.push_back(c);
      return answer(c);
    };
  }
};

// Touching mutable_proxy() selects the proxy arm even if no body follows; a default-made response
// has no arm, which the "wrong arm" case uses. A nullopt body stays unset, which is not the same
// as an empty one.
base::Result<v1::CloudBoundResponse> proxyAnswer(int status, std::optional<std::string> body) {
  v1::CloudBoundResponse r;
  r.mutable_proxy()->set_status_code(status);
  if (body) r.mutable_proxy()->set_body(*body);
  return r;
}

struct FakeGateway final : MiddlewareGateway {
  // Holds one of three outcomes: an error, an empty optional (the default, with which the request
  // is simply forwarded), or a result whose Action decides.
  base::Result<std::optional<scripting::MiddlewareResult>> result = std::optional<scripting::MiddlewareResult>{};
  std::map<std::string, std::string> seen_headers, seen_query;
  base::Result<std::optional<scripting::MiddlewareResult>> Execute(const base::Context&, const std::string&,
                                                                   const std::string&,
                                                                   const std::map<std::string, std::string>& headers,
                                                                   const std::map<std::string, std::string>& query,
                                                                   const std::string&) override {
    // Overwritten by each call, so a test sees only the latest request.
    seen_headers = headers;
    seen_query = query;
    return result;
  }
};

Request request(std::string method, std::string path, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

struct LogLines {
  std::mutex mu;
  std::string all;
  // The logger's callback points at this object, which must outlive every copy of the logger. At
  // debug level the less severe lines are kept too.
  base::Logger logger() {
    return base::Logger::ToFunction(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          all.append(line).push_back('\n');
        },
        base::LogLevel::kDebug);
  }
  // A plain substring search. An expected text that spans several fields therefore also fixes
  // their order in the line.
  bool has(std::string_view s) {
    std::lock_guard lock(mu);
    return all.find(s) != std::string::npos;
  }
};

TEST(Proxy, ForwardsTheRequestAndItsAnswer) {
  FakeCloud cloud;
  cloud.answer = [](const v1::CloudBoundCall&) { return proxyAnswer(201, "{\"id\":7}"); };
  auto gw = std::make_shared<FakeGateway>();
  LogLines logs;
  Proxy proxy({}, cloud.fn(), gw, outbox::NewNoopOutbox(), logs.logger());

  Request req = request("post", "/api/items", "payload");
  // Four entries become two: both spellings turn into X-Token, where the first value wins, and
  // Host is not passed on.
  req.headers = {{"x-token", "first"}, {"X-Token", "second"}, {"Host", "gw:1903"}, {"Accept", "*/*"}};
  req.raw_query = "a=1&a=2&b=x";
  Response res = proxy.Serve(req);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"id\":7}");
  // The scripted answer carries no headers, so this type is filled in on the local side.
  EXPECT_EQ(res.Header("Content-Type").value_or(""), "application/json");

  ASSERT_EQ(cloud.calls.size(), 1u);
  // Refers into the calls vector. The second Serve below may make it grow and move, so p must not
  // be used after that.
  const auto& p = cloud.calls[0].proxy();
  EXPECT_EQ(p.method(), "post");  // as received
  EXPECT_EQ(p.path(), "/api/items");
  EXPECT_EQ(p.body(), "payload");
  EXPECT_FALSE(p.has_target_url());
  EXPECT_EQ(p.headers().size(), 2u);
  EXPECT_EQ(p.headers().at("X-Token"), "first");
  EXPECT_EQ(p.headers().at("Accept"), "*/*");
  EXPECT_EQ(p.query().at("a"), "1");
  EXPECT_EQ(p.query().at("b"), "x");
  // The middleware sees the same merged header map, with the same spelling, as the platform.
  EXPECT_EQ(gw->seen_headers, (std::map<std::string, std::string>{{"Accept", "*/*"}, {"X-Token", "first"}}));
  EXPECT_TRUE(logs.has("\"msg\":\"request received\",\"source\":\"proxy\",\"method\":\"post\",\"path\":\"/api/items\""));
  // The expected text stops before the duration, which differs from run to run.
  EXPECT_TRUE(logs.has("\"msg\":\"response sent\",\"source\":\"proxy\",\"method\":\"post\",\"path\":\"/api/items\",\"status\":201,\"duration_ms\":"));

  // An empty body is left unset, and a missing platform body writes none.
  cloud.answer = [](const v1::CloudBoundCall&) { return proxyAnswer(204, std::nullopt); };
  res = proxy.Serve(request("GET", "/x"));
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(cloud.calls.back().proxy().has_body());
}

// The router's exact routes take only GET and HEAD, so a POST to these paths falls through to the
// proxy, which has to answer it itself.
TEST(Proxy, HealthPathsWithOtherMethodsStayLocal) {
  FakeCloud cloud;
  auto gw = std::make_shared<FakeGateway>();
  // Asking the gateway would turn the answer into a 500, so the 200 below shows that the
  // middleware was skipped as well.
  gw->result = std::unexpected(base::Error("must not be asked"));
  Proxy proxy({}, cloud.fn(), gw, outbox::NewNoopOutbox(), base::Logger());
  for (const char* path : {"/health", "/livez", "/readyz", "/outbox"}) {
    Response res = proxy.Serve(request("POST", path, "x"));
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, "") << path;
  }
  EXPECT_TRUE(cloud.calls.empty());
}

// Each row gets its own outbox, cloud and proxy, so the record count belongs to that row alone.
TEST(Proxy, Failures) {
  struct Case {
    const char* what;
    const char* method;
    std::string body;
    base::Result<v1::CloudBoundResponse> answer;
    int status;
    const char* text;
    size_t records;    // outbox records afterwards
    const char* log;   // a log line expected, or ""
  };
  // Storing depends on the method, in either case of letters, and not on the kind of failure: the
  // POST refused with a call error is kept like the PUT without a link, while no GET is. A missing
  // link gives 502 with a fixed text; a call error gives 500 with its own message. In the last row
  // the bytes ff fe can't occur in UTF-8, so the record can't be made either and the scripted 200
  // is not what the client gets.
  const std::vector<Case> cases = {
      {"link down, mutating", "PUT", "{}", std::unexpected(transport::ErrNoTransportConnected()), 502,
       "upstream unavailable\n", 1, "\"msg\":\"request buffered offline\""},
      {"link down, lower-case mutating", "delete", "", std::unexpected(transport::ErrNoTransportConnected()), 502,
       "upstream unavailable\n", 1, "request buffered offline"},
      {"link down, reading", "GET", "", std::unexpected(transport::ErrNoTransportConnected()), 502,
       "upstream unavailable\n", 0, ""},
      {"platform error", "POST", "x", std::unexpected(transport::MakeCallError(-32001, "quota exceeded")), 500,
       "quota exceeded\n", 1, ""},
      {"connection dropped while waiting", "GET", "",
       std::unexpected(transport::MakeCallError(transport::kCodeInternalError, "transport closed")), 500,
       "transport closed\n", 0, ""},
      {"wrong arm", "GET", "", v1::CloudBoundResponse(), 502, "cloud returned wrong response arm\n", 0, ""},
      {"body not UTF-8", "POST", "\xff\xfe", proxyAnswer(200, "never"), 502, "upstream unavailable\n", 0,
       "\"msg\":\"outbox marshal failed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempOutbox ob;
    FakeCloud cloud;
    cloud.answer = [&](const v1::CloudBoundCall&) { return c.answer; };
    LogLines logs;
    // No gateway is given: the proxy also runs without middleware.
    Proxy proxy({.offline_buffer = true}, cloud.fn(), nullptr, ob.get(), logs.logger());
    Response res = proxy.Serve(request(c.method, "/x", c.body));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.text);
    if (res.status >= 500) {
      EXPECT_EQ(res.Header("X-Content-Type-Options").value_or(""), "nosniff");
    }
    auto snap = ob.get()->HealthSnapshot(base::Context::Background());
    // A failed ASSERT leaves the whole test, so the rows after it would not run.
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Pending, static_cast<int64_t>(c.records));
    // An empty text means that the row makes no demand on the log.
    if (*c.log) {
      EXPECT_TRUE(logs.has(c.log)) << logs.all;
    }
    if (c.records == 1) {
      auto batch = ob.get()->DequeueBatch(base::Context::Background(), 1);
      ASSERT_TRUE(batch && batch->size() == 1);
      EXPECT_EQ((*batch)[0].Topic, "trellan/proxy");
      // The payload is the serialized platform call itself. The method is stored as received, so
      // "delete" stays in lower case.
      v1::CloudBoundCall stored;
      ASSERT_TRUE(stored.ParseFromString((*batch)[0].Payload));
      EXPECT_EQ(stored.proxy().method(), c.method);
      EXPECT_EQ(stored.proxy().body(), c.body);
    }
  }
}

// A POST without a link is what leaves a record in the table above. The outbox here works too, so
// the option alone makes the difference.
TEST(Proxy, BufferOffStoresNothing) {
  TempOutbox ob;
  FakeCloud cloud;
  cloud.answer = [](const v1::CloudBoundCall&) -> base::Result<v1::CloudBoundResponse> {
    return std::unexpected(transport::ErrNoTransportConnected());
  };
  Proxy proxy({.offline_buffer = false}, cloud.fn(), nullptr, ob.get(), base::Logger());
  EXPECT_EQ(proxy.Serve(request("POST", "/x", "b")).status, 502);
  EXPECT_EQ(ob.get()->HealthSnapshot(base::Context::Background())->Pending, 0);
}

// One proxy serves all three parts; it shares the gateway, so a new gw->result takes effect with
// the next Serve.
TEST(Proxy, Middleware) {
  FakeCloud cloud;
  cloud.answer = [](const v1::CloudBoundCall&) { return proxyAnswer(200, "up"); };
  auto gw = std::make_shared<FakeGateway>();
  LogLines logs;
  Proxy proxy({}, cloud.fn(), gw, outbox::NewNoopOutbox(), logs.logger());

  // A local answer never reaches the platform.
  scripting::MiddlewareResult respond;
  respond.Action = "respond";
  respond.StatusCode = 403;
  respond.Body = "denied";
  respond.Headers = scripting::StringMap{{"x-reason", "policy"}};
  gw->result = std::optional(respond);
  Response res = proxy.Serve(request("GET", "/secret"));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "denied");
  EXPECT_EQ(res.Header("X-Reason").value_or(""), "policy");
  EXPECT_TRUE(cloud.calls.empty());

  // Rewrites of a passing request.
  scripting::MiddlewareResult pass;
  pass.Action = "something-else";  // treated like pass
  pass.ContextMethod = "PATCH";
  pass.ContextPath = "/v2/items";
  pass.ContextBody = "new";
  // Headers are merged by canonical name: "accept" replaces the client's Accept, and "x-added" is
  // new and arrives as X-Added.
  pass.ContextHeaders = scripting::StringMap{{"x-added", "1"}, {"accept", "text/plain"}};
  // Merged key by key as well: k changes from v1 to v2, and keep=1 stays.
  pass.ContextQuery = scripting::StringMap{{"k", "v2"}};
  gw->result = std::optional(pass);
  Request req = request("POST", "/items", "old");
  req.headers = {{"Accept", "*/*"}};
  req.raw_query = "k=v1&keep=1";
  res = proxy.Serve(req);
  EXPECT_EQ(res.status, 200);
  // One call in total, as the denied request before it left none.
  ASSERT_EQ(cloud.calls.size(), 1u);
  const auto& p = cloud.calls[0].proxy();
  EXPECT_EQ(p.method(), "PATCH");
  EXPECT_EQ(p.path(), "/v2/items");
  EXPECT_EQ(p.body(), "new");
  EXPECT_EQ(p.headers().at("Accept"), "text/plain");
  EXPECT_EQ(p.headers().at("X-Added"), "1");
  EXPECT_EQ(p.query().at("k"), "v2");
  EXPECT_EQ(p.query().at("keep"), "1");

  // The client gets a fixed text, and the cause is found only in the log.
  gw->result = std::unexpected(base::Error("lua exec: boom"));
  res = proxy.Serve(request("GET", "/x"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "middleware error\n");
  EXPECT_TRUE(logs.has("\"level\":\"ERROR\",\"msg\":\"middleware error\",\"path\":\"/x\",\"error\":\"lua exec: boom\""))
      << logs.all;
}

}  // namespace
}  // namespace httpserver
