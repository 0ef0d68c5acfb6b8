// The client against a real Modbus server (pymodbus) on 127.0.0.1 over TCP
// and RTU framing on TCP, and on a serial pty pair; and against servers
// that are away, go away, never answer or answer garbage.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/connectors/modbus/client.h"
#include "internal/connectors/modbus/locked_client.h"
#include "tests/modbus/modbus_peer.h"
#include "tests/support/free_port.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Client> Make(const std::string& url, std::chrono::milliseconds timeout = 1000ms, char parity = 'N') {
  ClientConfig cfg;
  cfg.URL = url;
  cfg.Timeout = timeout;
  cfg.Parity = parity;
  auto c = Client::Build(cfg);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

TEST(ModbusClientTest, CRCAndURLs) {
  // The explicit length is needed because the frame holds zero bytes, which would end a plain C
  // string.
  EXPECT_EQ(CRC16(std::string("\x01\x03\x00\x00\x00\x02", 6)), 0x0BC4);  // sent as C4 0B
  ClientConfig cfg;
  // Each one fails a different check in Build: an unknown scheme, no colon after the host, an
  // empty port and an empty device path.
  for (const char* bad : {"udp://h:1", "tcp://nohost", "tcp://h:", "rtu://"}) {
    cfg.URL = bad;
    EXPECT_EQ(Client::Build(cfg).error().Text(), std::string("modbus: unsupported url \"") + bad + "\"");
  }
}

// Every function code against the server, on each transport.
void Exercise(Client& c) {
  // Expects a server with its starting values and leaves its own writes behind, so each transport
  // is given a freshly started server.
  c.SetUnitID(1);
  auto regs = c.ReadRegisters(3, 0, 3);
  ASSERT_TRUE(regs) << regs.error().Text();
  EXPECT_EQ(*regs, (std::vector<uint16_t>{0x4148, 0x0000, 0xFFFF}));
  EXPECT_EQ(*c.ReadRegisters(4, 0, 2), (std::vector<uint16_t>{0x0000, 0x0064}));
  // These eight bits travel as the single byte 0x8D, first coil lowest.
  EXPECT_EQ(*c.ReadBits(1, 0, 8), (std::vector<bool>{true, false, true, true, false, false, false, true}));
  EXPECT_EQ(*c.ReadBits(2, 0, 1), (std::vector<bool>{true}));

  ASSERT_TRUE(c.WriteRegister(20, 4242));
  ASSERT_TRUE(c.WriteRegisters(21, {1, 2, 65535}));
  EXPECT_EQ(*c.ReadRegisters(3, 20, 4), (std::vector<uint16_t>{4242, 1, 2, 65535}));
  ASSERT_TRUE(c.WriteCoil(30, true));
  // Nine coils spill into a second data byte; read back together with coil 30 they arrive as 0xED
  // and 0x03.
  ASSERT_TRUE(c.WriteCoils(31, {false, true, true, false, true, true, true, true, true}));
  EXPECT_EQ(*c.ReadBits(1, 30, 10), (std::vector<bool>{true, false, true, true, false, true, true, true, true, true}));

  EXPECT_EQ(c.ReadRegisters(3, 200, 2).error().Text(), "modbus: exception 2 (illegal data address)");
  EXPECT_TRUE(c.IsOpen());  // an exception answer is no connection failure
  // A normal read straight after the exception shows that the stream is still in step.
  EXPECT_EQ(c.ReadRegisters(3, 2, 1)->at(0), 0xFFFF);
}

TEST(ModbusClientTest, EveryFunctionOverTCPAndRTUFramingOnTCP) {
  for (const char* mode : {"tcp", "rtuovertcp"}) {
    SCOPED_TRACE(mode);
    const auto port = testsupport::FreeTCPPort();
    testsupport::ModbusServer server(mode, std::to_string(port));
    ASSERT_TRUE(server.ready());
    auto c = Make(fmt::format("{}://127.0.0.1:{}", mode, port));
    ASSERT_TRUE(c->Open(base::Context::Background()));
    Exercise(*c);
  }
}

TEST(ModbusClientTest, EveryFunctionOverASerialLine) {
  const std::string dir = testsupport::MakeTempDir("modbus_serial_");
  {
    // The block ends the server and the line pair before their directory is removed.
    testsupport::SerialPair pair(dir);
    ASSERT_TRUE(pair.ready());
    testsupport::ModbusServer server("serial", pair.b(), "N");
    ASSERT_TRUE(server.ready());
    auto c = Make("rtu://" + pair.a(), 1000ms, 'N');
    ASSERT_TRUE(c->Open(base::Context::Background()));
    Exercise(*c);
    pair.Stop();  // the line hangs up: an error at once, not a second of spinning
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->ReadRegisters(3, 0, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // A hang-up counts as a failed line and closes the connection, where a mere read time-out
    // would have kept it.
    EXPECT_FALSE(c->IsOpen());
  }
  std::filesystem::remove_all(dir);
  auto c = Make("rtu:///nonexistent/tty");
  EXPECT_EQ(c->Open(base::Context::Background()).error().Text(),
            "modbus: open /nonexistent/tty: No such file or directory");
}

TEST(ModbusClientTest, AServerThatGoesAwayIsReopenedWhenItReturns) {
  const auto port = testsupport::FreeTCPPort();
  const std::string url = fmt::format("tcp://127.0.0.1:{}", port);
  auto down = Make(url);
  EXPECT_EQ(down->Open(base::Context::Background()).error().Text(),
            fmt::format("modbus: connect 127.0.0.1:{}: Connection refused", port));

  testsupport::ModbusServer server("tcp", std::to_string(port));
  ASSERT_TRUE(server.ready());
  auto inner = Make(url);
  ASSERT_TRUE(inner->Open(base::Context::Background()));
  std::vector<std::string> reopens;
  // The callback records the outcome of each reopen, and 300 ms is the least time between two
  // attempts, as the calls below show.
  LockedModbusClient locked(
      std::move(inner), [&](const base::Status& st) { reopens.push_back(st ? "ok" : st.error().Text()); }, 300ms);
  EXPECT_TRUE(locked.ReadRegisters(1, Function::Holding, 0, 2));

  server.Stop();
  auto gone = locked.ReadRegisters(1, Function::Holding, 0, 2);
  ASSERT_FALSE(gone);
  // Which of these comes up depends on how far the shutdown has got when the request is sent, so
  // all three are accepted.
  EXPECT_TRUE(gone.error().Text() == "modbus: connection closed by peer" ||
              gone.error().Text().starts_with("modbus: write:") || gone.error().Text().starts_with("modbus: read:"))
      << gone.error().Text();
  auto refused = locked.ReadRegisters(1, Function::Holding, 0, 2);  // the first reopen, refused
  EXPECT_TRUE(refused.error().Text().starts_with("modbus: not connected: modbus: connect")) << refused.error().Text();
  EXPECT_EQ(locked.ReadRegisters(1, Function::Holding, 0, 2).error().Text(), "modbus: not connected");  // too soon

  ASSERT_TRUE(server.Start());
  // Longer than the 300 ms spacing, so the next call may try again.
  std::this_thread::sleep_for(350ms);
  auto back = locked.ReadRegisters(1, Function::Holding, 0, 2);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->at(0), 0x4148);
  // One refused and one successful attempt; the call that came too soon made none, and the first
  // open is not counted.
  ASSERT_EQ(reopens.size(), 2u);
  EXPECT_EQ(reopens[1], "ok");
  // The numbers in these texts are not Modbus function codes: holding registers show as 0 here but
  // are code 3 on the wire.
  EXPECT_EQ(locked.ReadBits(1, Function::Holding, 0, 1).error().Text(), "ReadBits: unsupported function 0");
  EXPECT_EQ(locked.ReadRegisters(1, Function::Coils, 0, 1).error().Text(), "modbusRegType: not a register function (2)");
  locked.Close();
  EXPECT_EQ(locked.ReadRegisters(1, Function::Holding, 0, 2).error().Text(), "modbus: client closed");
}

// A listener on 127.0.0.1 that answers every request with reply(request).
class RawServer {
 public:
  // Binds with port 0 so that the system picks a free one, then asks for it back. The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  explicit RawServer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serves a single connection and takes each read as one whole request. An empty reply sends
    // nothing, which is how a silent server is played.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        std::string out = reply_(std::string(buf, static_cast<size_t>(n)));
        if (!out.empty()) (void)::write(c, out.data(), out.size());
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept. One that is already serving ends when the
  // client closes its side, so the client has to go first or the join would wait.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ModbusClientTest, SilenceAndGarbageAreErrorsNotHangs) {
  struct Case {
    const char* name;
    const char* scheme;
    std::function<std::string(const std::string&)> reply;
    std::string want;
    bool staysOpen;
  };
  // In the bad header the protocol field holds 7 where MBAP demands 0, so the client closes the
  // connection. The wrong count echoes the transaction number but carries one register, so its
  // byte count of 2 meets an expected 4. The bad CRC frame has the right shape and zeros for a
  // checksum. The noise is just three bytes with function code 7, enough to be refused without
  // waiting for more.
  const Case cases[] = {
      {"silent", "tcp", [](const std::string&) { return std::string(); }, "modbus: request timed out", true},
      {"bad header", "tcp", [](const std::string&) { return std::string("\x00\x01\x00\x07\x00\x05\x01\x03\x02\x00\x01", 11); },
       "modbus: malformed answer header", false},
      {"wrong count", "tcp",
       [](const std::string& req) { return req.substr(0, 4) + std::string("\x00\x05\x01\x03\x02\x00\x01", 7); },
       "modbus: answer carries 2 bytes for 2 registers", true},
      {"bad crc", "rtuovertcp", [](const std::string&) { return std::string("\x01\x03\x04\x41\x48\x00\x00\x00\x00", 9); },
       "modbus: bad CRC in answer", true},
      {"noise", "rtuovertcp", [](const std::string&) { return std::string("\x01\x07\x04", 3); },
       "modbus: unexpected function code 7 in answer to 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    auto client = Make(fmt::format("{}://127.0.0.1:{}", c.scheme, server.port()), 200ms);
    ASSERT_TRUE(client->Open(base::Context::Background()));
    client->SetUnitID(1);
    auto t0 = std::chrono::steady_clock::now();
    auto r = client->ReadRegisters(3, 0, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(client->IsOpen(), c.staysOpen);
    // Ends the server's read loop, so that its destructor can join the thread.
    client->Close();
  }
}

}  // namespace
}  // namespace modbus
