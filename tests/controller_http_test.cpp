// Black-box tests of the controller's local HTTP server: curl as the client,
// the fake platform at the other end of the link.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace v1 = tarnwick::trellan::v1;
namespace edgev1 = tarnwick::edge::v1;

// What one curl run brought back. `status` stays 0 when curl printed no usable code, so a failed
// connection differs from any real HTTP answer.
struct HTTPResult {
  int status = 0;
  std::string headers;  // as curl dumped them
  std::string body;
  // Looks for a plain, case-sensitive substring anywhere in the header dump. A prefix such as
  // "Content-Length: " therefore matches whatever the value is.
  bool Has(const std::string& header_line) const { return headers.find(header_line) != std::string::npos; }
};

// A controller serving HTTP on a port of its own, dialling platform_url.
class Controller {
 public:
  Controller(const std::string& platform_url, std::map<std::string, std::string> env = {})
      : dir_(testsupport::MakeTempDir("controller_http_")), port_(testsupport::FreeTCPPort()) {
    testsupport::ProcessOptions options;
    options.env = std::move(env);
    options.env["PROGRAMDATA"] = dir_;
    options.env["PLATFORM_URL"] = platform_url;
    options.env.try_emplace("HOST", "127.0.0.1");
    options.env["PORT"] = std::to_string(port_);
    options.env["LOG_LEVEL"] = "debug";
    process_ = std::make_unique<testsupport::RunningProcess>(CONTROLLER_BIN, std::vector<std::string>{}, options);
  }
  ~Controller() {
    // Members are destroyed only after this body has run, so without the explicit reset the
    // directory would be removed while the process object using it still existed.
    process_.reset();
    fs::remove_all(dir_);
  }

  testsupport::RunningProcess& process() { return *process_; }
  const std::string& dir() const { return dir_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  uint16_t port() const { return port_; }

  // curl with the given arguments against path; the answer's status, headers and body.
  HTTPResult Curl(const std::string& path, std::vector<std::string> args = {}, const std::string& host = "127.0.0.1") {
    // The file names are fixed, so two calls on the same controller must not overlap.
    const std::string headers = dir_ + "/curl.headers", body = dir_ + "/curl.body";
    // Headers and body go to files, which leaves the status code from -w as curl's only standard
    // output. The fixed options go in front, ahead of the test's own arguments, and the URL goes
    // last.
    args.insert(args.begin(), {"-s", "-S", "--max-time", "20", "-D", headers, "-o", body, "-w", "%{http_code}"});
    args.push_back(url(path, host));
    auto r = testsupport::RunProcess("/usr/bin/curl", args);
    HTTPResult out;
    // curl prints 000 when no response came, which becomes 0 here.
    out.status = std::atoi(r.out.c_str());
    out.headers = testsupport::ReadFile(headers);
    out.body = testsupport::ReadFile(body);
    // Removed after each call so that a later run that writes no answer cannot pick up the headers
    // or body of this one.
    fs::remove(headers);
    fs::remove(body);
    return out;
  }

  // Reads the log until a line holding each text has been seen, in any order.
  bool WaitForAll(std::vector<std::string> texts, std::chrono::milliseconds timeout = 20s) {
    // One deadline covers all the texts together. Each read gets only the time still left, so a
    // steady stream of unrelated log lines cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!texts.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than one whole millisecond left counts as expired.
      if (left <= 0ms) return false;
      auto line = process_->ReadLine(left);
      if (!line) return false;
      // A line is tested against every text still missing, so one line may strike off several and
      // the order in which they are logged does not matter.
      std::erase_if(texts, [&](const std::string& t) { return line->find(t) != std::string::npos; });
    }
    return true;
  }
  // The listener and the link may come up in either order, so both are awaited in one pass. It
  // cannot succeed in a test whose platform is down; such a test waits for the listening line
  // alone.
  bool WaitServingAndConnected() {
    return WaitForAll({"\"msg\":\"HTTP proxy listening\"", "\"msg\":\"edge ws connected\""});
  }

  // Asks for an orderly end with SIGTERM and allows it 20 seconds. The tests expect 0, so this
  // also checks that the shutdown completes cleanly after whatever the test did.
  int Stop() {
    process_->Signal(SIGTERM);
    auto r = process_->Wait(20s);
    return r.exit_code;
  }

 private:
  std::string dir_;
  uint16_t port_;
  // Held by pointer so that the destructor can end it before the directory goes.
  std::unique_ptr<testsupport::RunningProcess> process_;
};

// An IPv4 address of this machine other than loopback, or "".
std::string nonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  // Stops at the first match; the list order decides which address is used when there are several.
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface can be listed without an address, so the null check has to come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
        !(a->ifa_flags & IFF_UP)) {
      continue;
    }
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    // Copied into a string of its own, since `buf` ends with this pass of the loop.
    found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

// Answers every proxy call with 201 and a JSON echo of what arrived.
std::optional<edgev1::EdgeEnvelope> echoProxy(const edgev1::Call& call) {
  // The call's body is itself a serialized message, so it is decoded here and the reply is wrapped
  // the same way below.
  v1::CloudBoundCall req;
  req.ParseFromString(call.body());
  edgev1::EdgeEnvelope env;
  // This one path yields an error envelope instead of a result. Both kinds carry the call's id,
  // which ties the answer to its call.
  if (req.proxy().path() == "/refused") {
    env.mutable_error()->set_id(call.id());
    env.mutable_error()->set_code(-32001);
    env.mutable_error()->set_message("quota exceeded");
    return env;
  }
  const auto& p = req.proxy();
  std::string echo = p.method() + " " + p.path();
  // Protobuf maps iterate in no fixed order. Copying into a std::map sorts the keys, so b=2 and
  // a=1 come out as "q:a=1 q:b=2" each time and the tests can compare whole strings.
  for (const auto& [k, v] : std::map<std::string, std::string>(p.query().begin(), p.query().end())) {
    echo += " q:" + k + "=" + v;
  }
  // The key is matched exactly, so the token appears only if the controller passes the header on
  // under this spelling, however the client wrote it.
  if (p.headers().contains("X-Token")) echo += " token:" + p.headers().at("X-Token");
  // Echoes the length, not the bytes, which keeps the answer short even for the 10 MiB upload.
  echo += " body:" + std::to_string(p.body().size());
  v1::CloudBoundResponse resp;
  resp.mutable_proxy()->set_status_code(201);
  resp.mutable_proxy()->set_body(echo);
  env.mutable_result()->set_id(call.id());
  env.mutable_result()->set_body(resp.SerializeAsString());
  return env;
}

TEST(ControllerHTTP, HealthFollowsTheLink) {
  // Held by pointer so that the test can destroy the platform halfway through while the controller
  // runs on.
  auto platform = std::make_unique<fakeplatform::FakePlatform>();
  Controller c(platform->url());
  ASSERT_TRUE(c.WaitForAll({"\"msg\":\"HTTP proxy listening\",\"addr\":\"127.0.0.1:" + std::to_string(c.port()) + "\"",
                            "\"msg\":\"edge ws connected\""}));

  HTTPResult up = c.Curl("/health");
  EXPECT_EQ(up.status, 200);
  EXPECT_TRUE(up.Has("Content-Type: application/json")) << up.headers;
  // `rfind` with position 0 tests for a prefix. The text stops before the uptime value, which
  // changes from run to run.
  EXPECT_EQ(up.body.rfind("{\"status\":\"ok\",\"version\":\"2.2.0\",\"uptimeSeconds\":", 0), 0u) << up.body;
  EXPECT_NE(up.body.find("\"connection\":{\"connected\":true,\"state\":\"connected\",\"uptimeSeconds\":"),
            std::string::npos)
      << up.body;
  EXPECT_NE(up.body.find("\"transport\":{\"primaryConnected\":true,\"activeTransport\":\"edge-ws\"}"),
            std::string::npos)
      << up.body;
  // The closing braces and newline show that the outbox section ends the document.
  EXPECT_NE(up.body.find("\"outbox\":{\"enabled\":false,\"pendingCount\":0,\"deadLetterCount\":0}}\n"),
            std::string::npos)
      << up.body;
  EXPECT_EQ(c.Curl("/readyz").body, "ok");
  HTTPResult head = c.Curl("/health", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.Has("Content-Length: ")) << head.headers;
  EXPECT_EQ(head.body.find('{'), std::string::npos) << head.body;  // curl -I prints the headers only

  // The platform goes away and every redial is refused.
  platform.reset();
  // Wait until the controller has noticed the loss; a request sent sooner could still see the
  // connected state.
  ASSERT_TRUE(c.process().WaitForLine("\"msg\":\"edge ws disconnected\"", 10s));
  HTTPResult down = c.Curl("/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("\"status\":\"disconnected\""), std::string::npos) << down.body;
  // With the link down, "transport" follows "state" directly, so the connection reports no
  // uptimeSeconds, unlike the connected answer above. The two closing braces end transport and
  // then connection.
  EXPECT_NE(down.body.find("\"connection\":{\"connected\":false,\"state\":\"disconnected\","
                           "\"transport\":{\"primaryConnected\":false,\"activeTransport\":\"none\"}}"),
            std::string::npos)
      << down.body;
  HTTPResult ready = c.Curl("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "not connected");
  // Liveness does not depend on the link: this stays 200 while /health and /readyz both give 503.
  HTTPResult live = c.Curl("/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok");
  // Buffering was not enabled for this controller, yet the counts are still served, all zero, and
  // looking up a message gives 404.
  HTTPResult counts = c.Curl("/outbox");
  EXPECT_EQ(counts.status, 200);
  EXPECT_EQ(counts.body,
            "{\"pending\":0,\"failed\":0,\"sent\":0,\"expired\":0,\"deadLetter\":0,\"total\":0,\"capacity\":0}\n");
  EXPECT_EQ(c.Curl("/outbox?messageId=abc").status, 404);
  EXPECT_EQ(c.Stop(), 0);
}

TEST(ControllerHTTP, ProxiesRequestsToThePlatform) {
  fakeplatform::FakePlatform platform;
  platform.SetCallResponder(echoProxy);
  Controller c(platform.url());
  ASSERT_TRUE(c.WaitServingAndConnected());

  // Repeated names keep their first value: a=1 wins over a=9, and "first" over "second" although
  // the two headers differ in case. The body "hello" is counted as 5 bytes.
  HTTPResult r = c.Curl("/api/items?b=2&a=1&a=9",
                        {"-X", "POST", "-H", "x-token: first", "-H", "X-Token: second", "--data-binary", "hello"});
  EXPECT_EQ(r.status, 201);
  // `echoProxy` sets no headers in its reply, so this content type is supplied by the controller.
  EXPECT_TRUE(r.Has("Content-Type: application/json")) << r.headers;
  EXPECT_EQ(r.body, "POST /api/items q:a=1 q:b=2 token:first body:5");

  // A request that changes nothing reaches the platform the same way.
  EXPECT_EQ(c.Curl("/x/y").body, "GET /x/y body:0");
  // The platform's error answer reaches the client as 500 with its message.
  HTTPResult refused = c.Curl("/refused");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "quota exceeded\n");
  EXPECT_TRUE(refused.Has("X-Content-Type-Options: nosniff")) << refused.headers;
  // Health paths with other methods stay here.
  HTTPResult post_health = c.Curl("/health", {"-X", "POST", "--data-binary", "x"});
  // A forwarded request would have come back from `echoProxy` as 201 with an echo; 200 with an
  // empty body shows that the controller answered it itself.
  EXPECT_EQ(post_health.status, 200);
  EXPECT_EQ(post_health.body, "");
  // Unclean paths are redirected, not forwarded.
  HTTPResult dirty = c.Curl("//api/./items/../x?k=v");
  EXPECT_EQ(dirty.status, 301);
  EXPECT_TRUE(dirty.Has("Location: /api/x?k=v")) << dirty.headers;
  // -L makes curl follow the redirect, so the echo shows the cleaned path reaching the platform
  // with its query intact.
  EXPECT_EQ(c.Curl("//api/./items/../x?k=v", {"-L"}).body, "GET /api/x q:k=v body:0");

  // A body over 10,485,760 bytes is refused whole; one at the limit goes.
  const std::string big = c.dir() + "/big.bin";
  // The stream is a temporary, flushed and closed at the end of this statement, so the file is
  // complete before curl reads it. 10,485,761 is 10 * 1024 * 1024 + 1, one byte over the limit.
  std::ofstream(big, std::ios::binary) << std::string(10485761, 'x');
  HTTPResult too_big = c.Curl("/upload", {"-X", "PUT", "--data-binary", "@" + big});
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.body, "request body exceeds 10485760 bytes\n");
  std::ofstream(big, std::ios::binary | std::ios::trunc) << std::string(10485760, 'x');
  EXPECT_EQ(c.Curl("/upload", {"-X", "PUT", "--data-binary", "@" + big}).body, "PUT /upload body:10485760");

  EXPECT_TRUE(c.process().WaitForLine("\"msg\":\"response sent\",\"source\":\"proxy\",\"method\":\"PUT\"", 5s));
  EXPECT_EQ(c.Stop(), 0);
}

TEST(ControllerHTTP, BadClientsDoNotStopTheServer) {
  fakeplatform::FakePlatform platform;
  platform.SetCallResponder(echoProxy);
  Controller c(platform.url());
  ASSERT_TRUE(c.WaitServingAndConnected());

  // A header flood, a malformed request, a slow client and a client that
  // leaves in the middle of a large answer, while many idle connections wait.
  std::vector<std::string> headers;
  // Each line takes 17 bytes plus the digits of its number, line end included, so the 5000 headers
  // come to 103,890 bytes.
  for (int i = 0; i < 5000; ++i) headers.insert(headers.end(), {"-H", "X-Flood-" + std::to_string(i) + ": value"});
  HTTPResult flood = c.Curl("/x", headers);
  EXPECT_EQ(flood.status, 431);
  // curl copies the -X text into the request line unchanged. The request then has a second line
  // "Bad /x HTTP/1.1", which has no colon and so is not a valid header.
  EXPECT_EQ(c.Curl("/x", {"-X", "GET /x HTTP/1.1\r\nBad"}).status, 400);
  // The 300 idle sockets stay referenced by the list and so stay open. The slow client promises
  // 1000 bytes and sends 4; the last one sends 200 requests at once and closes without reading an
  // answer. "ready" is flushed because output to a pipe is otherwise held back, and the sleep
  // keeps the sockets open while the test sends its own requests.
  const std::string script = R"(
import socket, sys, time
port = int(sys.argv[1])
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(300)]
slow = socket.create_connection(("127.0.0.1", port))
slow.sendall(b"POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\npart")
gone = socket.create_connection(("127.0.0.1", port))
gone.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" * 200)
gone.close()
print("ready", flush=True)
time.sleep(5)
)";
  testsupport::RunningProcess peers("/usr/bin/python3", {"-c", script, std::to_string(c.port())});
  ASSERT_TRUE(peers.WaitForLine("ready", 10s));
  EXPECT_EQ(c.Curl("/still/serving").body, "GET /still/serving body:0");
  EXPECT_EQ(c.Curl("/livez").body, "ok");
  // Ending the script closes its remaining connections together; the server must still answer
  // afterwards.
  peers.Signal(SIGTERM);
  peers.Wait(5s);
  EXPECT_EQ(c.Curl("/livez").body, "ok");
  EXPECT_EQ(c.Stop(), 0);
}

TEST(ControllerHTTP, OfflineBufferKeepsMutatingRequestsForThePlatform) {
  uint16_t platform_port;
  {
    // The probe is there only to obtain a port number. Once it is destroyed nothing listens there,
    // so the controller starts without a platform, and a new one can take the same port later.
    fakeplatform::FakePlatform probe;
    platform_port = probe.port();
  }
  Controller c("ws://127.0.0.1:" + std::to_string(platform_port),
               {{"OFFLINE_BUFFER_ENABLED", "true"}, {"HOST", "0.0.0.0"}});
  ASSERT_TRUE(c.process().WaitForLine("\"msg\":\"HTTP proxy listening\"", 20s));

  HTTPResult put = c.Curl("/devices/7", {"-X", "PUT", "--data-binary", "{\"on\":true}"});
  // The client is told of the failure even though its request was stored for later.
  EXPECT_EQ(put.status, 502);
  EXPECT_EQ(put.body, "upstream unavailable\n");
  EXPECT_TRUE(c.process().WaitForLine("\"msg\":\"request buffered offline\",\"path\":\"/devices/7\"", 5s));
  // A GET fails in the same way but is not stored, so the pending count below is 1, not 2.
  HTTPResult get = c.Curl("/devices/7");
  EXPECT_EQ(get.status, 502);
  HTTPResult counts = c.Curl("/outbox");
  EXPECT_NE(counts.body.find("\"pending\":1,"), std::string::npos) << counts.body;
  HTTPResult health = c.Curl("/health");
  EXPECT_NE(health.body.find("\"outbox\":{\"enabled\":true,\"pendingCount\":1,"), std::string::npos) << health.body;

  // The stored request, headers and all, is shown only to this machine.
  const std::string db = c.dir() + "/Tarnwick/AmblenTrellan/controller-outbox.sqlite3";
  // Takes the id straight from the database. `end=''` suppresses the newline, so the output is
  // exactly the 36 characters of a textual UUID and can go into the URL as it is.
  auto id = testsupport::RunProcess(
      "/usr/bin/python3", {"-c", "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("
                                 "'select id from outbox_messages').fetchone()[0], end='')",
                           db});
  ASSERT_EQ(id.out.size(), 36u) << id.err;
  HTTPResult local = c.Curl("/outbox?messageId=" + id.out);
  EXPECT_EQ(local.status, 200);
  EXPECT_NE(local.body.find("\"Topic\":\"trellan/proxy\""), std::string::npos) << local.body;
  EXPECT_NE(local.body.find("\"Payload\":\""), std::string::npos) << local.body;
  // A machine with no such address skips this part. The same lookup through that address still
  // finds the message but must leave out its payload.
  if (const std::string other = nonLoopbackIPv4(); !other.empty()) {
    HTTPResult remote = c.Curl("/outbox?messageId=" + id.out, {}, other);
    EXPECT_EQ(remote.status, 200);
    EXPECT_NE(remote.body.find("\"Topic\":\"trellan/proxy\""), std::string::npos) << remote.body;
    EXPECT_EQ(remote.body.find("Payload"), std::string::npos) << remote.body;
  }

  // The platform comes back where it was: the buffered request reaches it.
  fakeplatform::Options back;
  back.port = platform_port;
  fakeplatform::FakePlatform platform(back);
  platform.SetCallResponder(echoProxy);
  // Other events may arrive first, so the predicate passes over everything but an envelope
  // carrying a call.
  auto call = platform.WaitFor(
      [](const fakeplatform::Event& e) { return e.kind == fakeplatform::Event::kEnvelope && e.envelope.has_call(); },
      30s);
  ASSERT_TRUE(call.has_value());
  v1::CloudBoundCall replayed;
  ASSERT_TRUE(replayed.ParseFromString(call->envelope.call().body()));
  EXPECT_EQ(replayed.proxy().method(), "PUT");
  EXPECT_EQ(replayed.proxy().path(), "/devices/7");
  EXPECT_EQ(replayed.proxy().body(), "{\"on\":true}");
  EXPECT_EQ(c.Stop(), 0);
}

// A client that gives up ends its request: the call to the platform, which
// never answers here, is abandoned at once and the request is buffered, not
// only at the server's stop.
TEST(ControllerHTTP, AClientThatGoesAwayEndsItsRequest) {
  fakeplatform::FakePlatform platform;
  // An empty optional means that no answer is sent, so the proxied call stays open until something
  // else ends it.
  platform.SetCallResponder([](const edgev1::Call&) { return std::optional<edgev1::EdgeEnvelope>(); });
  Controller c(platform.url(), {{"OFFLINE_BUFFER_ENABLED", "true"}});
  ASSERT_TRUE(c.WaitServingAndConnected());
  // Runs curl directly because `Curl()` does not return the exit code, which is what shows that
  // the client gave up after one second.
  auto r = testsupport::RunProcess("/usr/bin/curl", {"-s", "--max-time", "1", "-X", "POST", "--data-binary", "{}",
                                                     c.url("/orders")});
  EXPECT_EQ(r.exit_code, 28);  // curl's time-out
  // Checked before `Stop()`, so it is the client's departure and not the shutdown that caused the
  // buffering.
  EXPECT_TRUE(c.process().WaitForLine("\"msg\":\"request buffered offline\",\"path\":\"/orders\"", 5s));
  EXPECT_EQ(c.Stop(), 0);
}

TEST(ControllerHTTP, StartsTheMiddlewareWorkersAndTheBroker) {
  fakeplatform::FakePlatform platform;
  Controller c(platform.url(), {{"LUA_ENGINE_POOL_SIZE", "7"}});
  // The environment asks for 7, while the log must report 3 workers. The brace after
  // "lua_workers":3 keeps a number such as 30 from matching.
  ASSERT_TRUE(c.WaitForAll({"\"msg\":\"middleware worker pool started\",\"workers\":3,\"strategy\":\"round_robin\"",
                            "\"msg\":\"pub/sub broker started\",\"broker\":\"trellan.broker\",\"subscribers\":3,"
                            "\"pattern\":\"config.#\"",
                            "\"lua_workers\":3}", "\"msg\":\"HTTP proxy listening\""}));
  EXPECT_EQ(c.Stop(), 0);
}

TEST(ControllerHTTP, PortInUseEndsTheRun) {
  fakeplatform::FakePlatform platform;
  Controller first(platform.url());
  // The first controller must hold the port before the second one tries to bind it.
  ASSERT_TRUE(first.process().WaitForLine("\"msg\":\"HTTP proxy listening\"", 20s));
  // Set up by hand because the `Controller` class picks a free port for itself, and here the clash
  // is wanted.
  testsupport::ProcessOptions options;
  options.env["PROGRAMDATA"] = first.dir();
  options.env["PLATFORM_URL"] = platform.url();
  options.env["HOST"] = "127.0.0.1";
  options.env["PORT"] = std::to_string(first.port());
  // `RunProcess` returns the finished run, so the second program has to give up by itself and not
  // keep retrying the port.
  auto second = testsupport::RunProcess(CONTROLLER_BIN, {}, options);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.out.find("\"msg\":\"starting amblen-trellan\""), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("\"level\":\"ERROR\",\"msg\":\"fatal error\",\"error\":\"listen tcp 127.0.0.1:" +
                            std::to_string(first.port()) + ": Address already in use\""),
            std::string::npos)
      << second.out;
  EXPECT_EQ(first.Stop(), 0);
}

}  // namespace
