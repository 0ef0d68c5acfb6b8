// Black-box tests of the local HTTP call: the platform asks the running
// controller to make an HTTP request, here to a loopback stub.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/calls/call_peers.h"

namespace calltest {
namespace {

class HTTPCalls : public ::testing::Test {
 protected:
  HTTPCalls() : dir_(testsupport::MakeTempDir("http_stub_")), stub_(dir_, "unused") {}
  ~HTTPCalls() override { std::filesystem::remove_all(dir_); }

  v1::ControllerBoundCall toStub(const std::string& path) {
    v1::ControllerBoundCall call;
    call.mutable_local_http()->set_target_url(stub_.url(path));
    return call;
  }

  std::string dir_;
  HTTPStub stub_;
  Controller controller_;
};

TEST_F(HTTPCalls, RequestReachesTheTargetAsAsked) {
  auto call = toStub("/echo?b=2&a=1&b=0");
  auto* req = call.mutable_local_http();
  req->set_method("post");
  (*req->mutable_headers())["x-custom-header"] = "v1";
  (*req->mutable_headers())["HOST"] = "elsewhere.example";
  (*req->mutable_headers())["content-type"] = "text/plain";
  (*req->mutable_query())["c"] = "x y";
  (*req->mutable_query())["b"] = "9";
  req->set_body("hello");
  auto a = controller_.Call(call);
  ASSERT_EQ(a.code, 0) << a.message;
  const auto& resp = a.response.local_http();
  EXPECT_EQ(resp.status(), 200);
  const std::string& body = resp.body();
  EXPECT_NE(body.find(R"("method": "POST")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("query": "a=1&b=9&c=x+y")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("X-Custom-Header": ["v1"])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("Content-Type": ["text/plain"])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("Host": ["127.0.0.1:)" + std::to_string(stub_.port())), std::string::npos) << body;
  EXPECT_NE(body.find(R"("body": "hello")"), std::string::npos) << body;
  // The first value of each response header, under its canonical name.
  EXPECT_EQ(resp.headers().at("X-Multi"), "one");
  EXPECT_EQ(resp.headers().at("Set-Cookie"), "a=1");
  EXPECT_EQ(resp.headers().at("Content-Type"), "application/json");
  EXPECT_TRUE(controller_.process().WaitForLine(R"("msg":"HTTP RPC completed","method":"POST")", 5s));
}

TEST_F(HTTPCalls, MethodsStatusesAndRedirects) {
  struct Case {
    const char* what;
    std::string method, path;
    int32_t status;
    std::string body;
  };
  const Case cases[] = {
      {"empty method is GET", "", "/echo", 200, R"("method": "GET")"},
      {"put", "PUT", "/echo", 200, R"("method": "PUT")"},
      {"delete", "delete", "/echo", 200, R"("method": "DELETE")"},
      {"patch", "PATCH", "/echo", 200, R"("method": "PATCH")"},
      {"head has no body", "HEAD", "/status/200", 200, ""},
      {"404 is an answer", "GET", "/status/404", 404, "status 404"},
      {"500 is an answer", "GET", "/status/500", 500, "status 500"},
      {"ten redirects are followed", "GET", "/redirect/10", 200, "landed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = toStub(c.path);
    call.mutable_local_http()->set_method(c.method);
    auto a = controller_.Call(call);
    ASSERT_EQ(a.code, 0) << a.message;
    EXPECT_EQ(a.response.local_http().status(), c.status);
    if (c.body.empty()) {
      EXPECT_EQ(a.response.local_http().body(), "");
    } else {
      EXPECT_NE(a.response.local_http().body().find(c.body), std::string::npos) << a.response.local_http().body();
    }
  }
}

TEST_F(HTTPCalls, RefusedRequestsAndTheirTexts) {
  auto headers = [](int n) {
    v1::ControllerBoundCall call;
    for (int i = 0; i < n; ++i) (*call.mutable_local_http()->mutable_headers())["X-H" + std::to_string(i)] = "v";
    return call;
  };
  auto query = [](int n) {
    v1::ControllerBoundCall call;
    for (int i = 0; i < n; ++i) (*call.mutable_local_http()->mutable_query())["q" + std::to_string(i)] = "v";
    return call;
  };
  auto with = [&](v1::ControllerBoundCall call, const std::string& path) {
    call.mutable_local_http()->set_target_url(stub_.url(path));
    return call;
  };
  v1::ControllerBoundCall big_body = toStub("/echo");
  big_body.mutable_local_http()->set_body(std::string(10 * 1024 * 1024 + 1, 'b'));
  v1::ControllerBoundCall injected = toStub("/echo");
  (*injected.mutable_local_http()->mutable_headers())["X-Evil"] = "a\r\nX-Injected: 1";
  v1::ControllerBoundCall no_slash;
  // Without the inserted "/" this would go to example.org; it stays on the
  // loopback address, port 80, where nothing listens here.
  no_slash.mutable_local_http()->set_path("@example.org/x");
  v1::ControllerBoundCall file_scheme;
  file_scheme.mutable_local_http()->set_target_url("file:///etc/passwd");

  struct Case {
    const char* what;
    v1::ControllerBoundCall call;
    std::string prefix;  // of the -32000 message
    std::string inside;  // and a part of it further on
  };
  const Case cases[] = {
      {"101 headers", with(headers(101), "/echo"), "too many headers (max 100)", ""},
      {"51 query params", with(query(51), "/echo"), "too many query params (max 50)", ""},
      {"body one byte over", big_body, "body too large (max 10MB)", ""},
      {"eleven redirects", toStub("/redirect/11"), "HTTP request failed: ", "stopped after 10 redirects"},
      {"response one byte over", toStub("/bytes/10485761"), "response body too large (max 10MB)", ""},
      {"header injection", injected, "HTTP request failed: ", R"(invalid header field value for "X-Evil")"},
      {"no slash stays on the loopback", no_slash, R"(HTTP request failed: GET "http://127.0.0.1/@example.org/x": )",
       "127.0.0.1 port 80"},
      {"only http and https", file_scheme, "HTTP request failed: ", R"(unsupported protocol scheme "file")"},
      {"a method that is no token", [&] {
         auto c = toStub("/echo");
         c.mutable_local_http()->set_method("GE T");
         return c;
       }(), "create request: ", R"(invalid method "GE T")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = controller_.Call(c.call);
    EXPECT_EQ(a.code, -32000) << a.message;
    EXPECT_EQ(a.message.rfind(c.prefix, 0), 0u) << a.message;
    EXPECT_NE(a.message.find(c.inside), std::string::npos) << a.message;
  }

  // At the limits the calls pass.
  for (auto call : {with(headers(100), "/echo"), with(query(50), "/echo"), toStub("/bytes/10485760")}) {
    auto a = controller_.Call(call);
    ASSERT_EQ(a.code, 0) << a.message;
    EXPECT_EQ(a.response.local_http().status(), 200);
  }
  EXPECT_EQ(controller_.Call(toStub("/bytes/10485760")).response.local_http().body().size(), 10485760u);
  // A body that is not UTF-8 cannot travel in the answer's string field.
  auto binary = controller_.Call(toStub("/binary"));
  EXPECT_EQ(binary.code, -32603) << binary.message;
  EXPECT_EQ(binary.message.rfind("marshal response: ", 0), 0u) << binary.message;
}

TEST_F(HTTPCalls, CredentialsInTheURLAreMaskedInTheLog) {
  auto call = toStub("/echo");
  call.mutable_local_http()->set_target_url("http://user:pa55word@127.0.0.1:" + std::to_string(stub_.port()) +
                                            "/echo");
  auto a = controller_.Call(call);
  ASSERT_EQ(a.code, 0) << a.message;
  auto line = controller_.process().WaitForLine("HTTP RPC completed", 5s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("http://xxxxx:xxxxx@127.0.0.1:"), std::string::npos) << *line;
  EXPECT_EQ(line->find("pa55word"), std::string::npos) << *line;
}

TEST_F(HTTPCalls, AHungRequestEndsWithTheConnection) {
  controller_.platform().SendCall(900, toStub("/hang"));
  // Let the request reach the stub, then take the link away.
  for (int i = 0; i < 200 && stub_.Get("/_requests").find("/hang") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  controller_.platform().Drop();
  std::string events;
  for (int i = 0; i < 500 && events.find("hang client closed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    events = stub_.Get("/_events");
  }
  EXPECT_NE(events.find("hang client closed"), std::string::npos) << events;
  ASSERT_TRUE(controller_.platform().WaitForConnections(2));
  auto a = controller_.Call(toStub("/status/204"));
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(a.response.local_http().status(), 204);
  EXPECT_EQ(controller_.Stop(), 0);
}

}  // namespace
}  // namespace calltest
