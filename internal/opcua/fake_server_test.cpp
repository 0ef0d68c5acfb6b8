// The client against a scripted peer, for server behaviour a real server
// does not show on demand: error messages and a certificate that changes
// between discovery and session.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <thread>

#include "internal/opcua/binary.h"
#include "internal/opcua/client.h"
#include "internal/opcua/messages.h"
#include "internal/opcua/status.h"
#include "internal/opcua/testing.h"

namespace opcua {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void ResponseHeader(Writer& w, uint32_t type) {
  w.NodeId(NodeId::Numeric(0, type));
  w.DateTime(DateTime::Now());
  w.UInt32(0);  // handle
  w.UInt32(0);  // Good
  w.Byte(0);    // no diagnostics
  w.Int32(-1);  // string table
  w.ExtensionObject({});
}

// Answers one unsecured conversation after another on 127.0.0.1.
class FakeServer {
 public:
  struct Script {
    bool refuse_hello = false;
    std::string endpoint_cert;  // announced by GetEndpoints
    std::string session_cert;   // shown in CreateSession
    // How a Read is answered: "value", "abort" (an abort chunk) or
    // "skip-sequence" (a sequence number that jumps ahead).
    std::string read = "value";
    // Cuts the refusal of the hello and the abort chunk to two bytes.
    bool truncate_errors = false;
  };

  explicit FakeServer(Script script) : script_(std::move(script)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    // Wake the blocking accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string Url() const { return fmt::format("opc.tcp://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

 private:
  void Serve() {
    while (!stopping_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      Converse(s);
    }
  }

  void Send(tcp::socket& s, const char* type, std::string body) {
    Writer w;
    w.Append(type);
    w.UInt32(0);
    w.Append(body);
    w.PatchUInt32(4, static_cast<uint32_t>(w.Size()));
    boost::system::error_code ec;
    asio::write(s, asio::buffer(w.Bytes()), ec);
  }

  void Converse(tcp::socket& s) {
    uint32_t seq = 1;
    while (true) {
      char header[8];
      boost::system::error_code ec;
      asio::read(s, asio::buffer(header), ec);
      if (ec) return;
      uint32_t size;
      std::memcpy(&size, header + 4, 4);
      std::string body(size - 8, '\0');
      asio::read(s, asio::buffer(body), ec);
      if (ec) return;
      std::string_view type(header, 3);
      if (type == "HEL") {
        Writer w;
        if (script_.refuse_hello) {
          w.UInt32(0x80830000);  // BadTcpEndpointUrlInvalid
          w.String("no such endpoint");
          Send(s, "ERRF", Cut(w.Take()));
          return;
        }
        for (uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) w.UInt32(v);
        Send(s, "ACKF", w.Take());
      } else if (type == "OPN") {
        Reader r(body);
        (void)r.UInt32();
        (void)r.String();
        (void)r.Bytes();
        (void)r.Bytes();
        (void)r.UInt32();
        uint32_t request_id = r.UInt32();
        Writer w;
        w.UInt32(5);  // channel id
        w.String(PolicyNone().uri);
        w.NullString();
        w.NullString();
        w.UInt32(seq++);
        w.UInt32(request_id);
        ResponseHeader(w, id::kOpenSecureChannelResponse);
        w.UInt32(0);
        w.UInt32(5);  // token: channel, id, created, lifetime
        w.UInt32(1);
        w.DateTime(DateTime::Now());
        w.UInt32(3600000);
        w.NullString();
        Send(s, "OPNF", w.Take());
      } else if (type == "MSG") {
        Reader r(body);
        r.Take(12);  // channel, token, sequence number
        uint32_t request_id = r.UInt32();
        NodeId request = r.NodeId();
        Writer w;
        w.UInt32(5);
        w.UInt32(1);
        w.UInt32(seq++);
        w.UInt32(request_id);
        if (request.numeric == id::kReadRequest && script_.read == "abort") {
          w.UInt32(0x80020000);  // BadInternalError
          w.String("out of luck");
          std::string chunk = w.Take();
          if (script_.truncate_errors) chunk.resize(16 + 2);  // header fields stay whole
          Send(s, "MSGA", std::move(chunk));
          continue;
        }
        if (request.numeric == id::kReadRequest && script_.read == "skip-sequence") {
          w.PatchUInt32(8, seq + 5);
        }
        if (!Answer(request.numeric, w)) return;
        Send(s, "MSGF", w.Take());
      } else {
        return;  // CLO or anything else ends the conversation
      }
    }
  }

  std::string Cut(std::string body) const {
    if (script_.truncate_errors) body.resize(2);
    return body;
  }

  bool Answer(uint32_t request, Writer& w) {
    switch (request) {
      case id::kGetEndpointsRequest:
        ResponseHeader(w, id::kGetEndpointsResponse);
        w.Int32(1);
        w.String(Url());
        EncodeApplicationDescription(w, ApplicationDescription{"urn:fake", "urn:fake", {}, 0, "", "", {}});
        w.Bytes(script_.endpoint_cert);
        w.UInt32(static_cast<uint32_t>(SecurityMode::kNone));
        w.String(PolicyNone().uri);
        w.Int32(1);
        w.String("anon");
        w.UInt32(0);
        w.NullString();
        w.NullString();
        w.NullString();
        w.NullString();
        w.Byte(0);
        return true;
      case id::kCreateSessionRequest:
        ResponseHeader(w, id::kCreateSessionResponse);
        w.NodeId(NodeId::Numeric(1, 1));
        w.NodeId(NodeId::Numeric(1, 2));
        w.Double(1200000);
        w.Bytes(std::string(32, 'n'));
        w.Bytes(script_.session_cert);
        w.Int32(-1);
        w.Int32(-1);
        w.NullString();
        w.NullString();
        w.UInt32(0);
        return true;
      case id::kActivateSessionRequest:
        ResponseHeader(w, id::kActivateSessionResponse);
        w.Bytes(std::string(32, 'm'));
        w.Int32(-1);
        w.Int32(-1);
        return true;
      case id::kReadRequest:
        ResponseHeader(w, id::kReadResponse);
        w.Int32(1);
        w.DataValue(DataValue{Variant(int32_t{42}), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        w.Int32(-1);
        return true;
      case id::kCloseSessionRequest:
        ResponseHeader(w, id::kCloseSessionResponse);
        return true;
      default:
        return false;
    }
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

base::Result<ReadResponse> ConnectAndRead(const FakeServer& server) {
  ClientOptions o;
  o.endpoint_url = server.Url();
  o.auto_reconnect = false;
  auto c = Client::Create(o).value();
  auto st = c->Connect(base::Context::Background());
  if (!st) return std::unexpected(st.error());
  ReadRequest req;
  req.nodes_to_read.push_back(ReadValueId{NodeId::Numeric(1, 1), kAttributeValue, "", {}});
  auto res = c->Read(base::Context::Background(), req);
  c->Close();
  return res;
}

base::Status ConnectTo(const FakeServer& server) {
  ClientOptions o;
  o.endpoint_url = server.Url();
  o.auto_reconnect = false;
  auto c = Client::Create(o).value();
  auto st = c->Connect(base::Context::Background());
  c->Close();
  return st;
}

TEST(FakeServerTest, ServerErrorMessageEndsTheConnectWithItsCodeAndReason) {
  FakeServer::Script script;
  script.refuse_hello = true;
  FakeServer server(script);
  auto st = ConnectTo(server);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(StatusOf(st.error()), 0x80830000u);
  EXPECT_NE(st.error().Text().find("server error \"no such endpoint\": BadTcpEndpointUrlInvalid"), std::string::npos)
      << st.error().Text();
}

TEST(FakeServerTest, UndecodableErrorsFailWithADecodingError) {
  FakeServer::Script refusal;
  refusal.refuse_hello = true;
  refusal.truncate_errors = true;
  {
    FakeServer server(refusal);
    auto st = ConnectTo(server);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(StatusOf(st.error()), status::kBadDecodingError);
    EXPECT_NE(st.error().Text().find("bad error message: unexpected end of data"), std::string::npos)
        << st.error().Text();
  }
  FakeServer::Script abort;
  abort.read = "abort";
  abort.truncate_errors = true;
  FakeServer server(abort);
  auto res = ConnectAndRead(server);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(StatusOf(res.error()), status::kBadDecodingError);
  EXPECT_EQ(res.error().Text().rfind("read: bad abort chunk: unexpected end of data", 0), 0u) << res.error().Text();
}

TEST(FakeServerTest, SessionMustShowTheCertificateOfTheChosenEndpoint) {
  auto a = testing::MakeCertificate("urn:fake:a");
  auto b = testing::MakeCertificate("urn:fake:b");
  {
    FakeServer same({false, a.der, a.der, "value"});
    auto st = ConnectTo(same);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
  FakeServer other({false, a.der, b.der, "value"});
  auto st = ConnectTo(other);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(StatusOf(st.error()), status::kBadCertificateInvalid);
  EXPECT_EQ(st.error().Text().rfind("create session: the server certificate differs from the one of its endpoint", 0), 0u)
      << st.error().Text();
}

TEST(FakeServerTest, AbortedOrOutOfOrderResponsesFailTheRequest) {
  struct Case {
    const char* read;
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"abort", 0x80020000, "read: server aborted the response \"out of luck\": BadInternalError (0x80020000)"},
      {"skip-sequence", status::kBadSequenceNumberInvalid, "read: sequence number "},
  };
  {
    FakeServer fine({false, "", "", "value"});
    auto res = ConnectAndRead(fine);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->results.at(0).value, Variant(int32_t{42}));
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.read);
    FakeServer server({false, "", "", tc.read});
    auto res = ConnectAndRead(server);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(StatusOf(res.error()), tc.code);
    EXPECT_EQ(res.error().Text().rfind(tc.text, 0), 0u) << res.error().Text();
  }
}

}  // namespace
}  // namespace opcua
