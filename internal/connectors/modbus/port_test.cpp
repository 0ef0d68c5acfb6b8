// A port's actor against the pymodbus server, with a recording host in
// place of the edge-app runtime: the first event comes at once, a failing
// read fills only its own error, an unencodable reading runs no handler and
// the next one is delivered, and a stop is bounded while a device is silent.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/connectors/modbus/port.h"
#include "tests/modbus/modbus_peer.h"
#include "tests/support/free_port.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

// Stands in for both the script runtime and the log sink. The calls come from the port's tasks
// while the test thread reads, so both lists are guarded by one mutex.
class RecordingHost final : public connectors::Invoker, public connectors::LogEmitter {
 public:
  base::Result<lua::HostValue> Invoke(const base::Context&, const std::string& app, const std::string& handler,
                                      std::string_view params, const lua::HostMap*) override {
    std::lock_guard lock(mu_);
    // Each event is kept as "app/handler json", the form that the tests match against.
    events_.push_back(app + "/" + handler + " " + std::string(params));
    return {};  // null
  }
  void EmitLog(const std::string&, const std::string&, const std::string& msg, const lua::HostMap&) override {
    std::lock_guard lock(mu_);
    records_.push_back(msg);
  }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Looks every 5 ms until at least n events are there; false means that the time ran out.
  bool WaitEvents(size_t n, std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> records_;
};

// Builds a TCP port "line1" with one slave "plc" at unit 1 and one poll group "fast", whose
// handler is "onRead". Only the interval and the reads vary.
connectors::ModbusPortSpec Port(uint16_t port, int64_t interval, std::vector<connectors::ModbusReadSpec> reads) {
  connectors::ModbusPortSpec p;
  p.Name = "line1";
  p.Transport = "tcp";
  p.Host = "127.0.0.1";
  p.Port = port;
  p.Slaves.push_back({"plc", 1, {{"fast", interval, std::move(reads), "onRead"}}});
  return p;
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  base::Logger logger() {
    // The logger keeps a pointer to this object, so a Lines must outlive whatever logs through it.
    return base::Logger::ToFunction([this](std::string_view l) {
      std::lock_guard lock(mu);
      all.emplace_back(l);
    }, base::LogLevel::kDebug);
  }
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu);
    size_t n = 0;
    // Counts the lines that contain the text, not its occurrences: a line holding it twice adds
    // one.
    for (const auto& l : all) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST(ModbusPortTest, EventsCarryValuesAndPerReadErrorsAndUnencodableReadingsAreSkipped) {
  const auto port = testsupport::FreeTCPPort();
  testsupport::ModbusServer server("tcp", std::to_string(port));
  ASSERT_TRUE(server.ready());
  dunmarrow::actor::Runtime rt;
  auto host = std::make_shared<RecordingHost>();
  auto registry = std::make_shared<ModbusClientRegistry>();
  Lines lines;
  // The three reads cover a float, a register address that the server refuses and a raw list of
  // coils. With an interval of 10000 ms, only the immediate first poll can produce an event within
  // the wait.
  auto spec = Port(port, 10000, {{"temp", "holding", 0, 2, "float32", "", "", 0},
                                 {"gone", "holding", 500, 1, "", "", "", 0},
                                 {"flags", "coils", 0, 3, "raw", "", "", 0}});
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartModbusPort(rt, {{host, host}, registry}, "plant-a", lines.logger(), spec));
  ASSERT_TRUE(host->WaitEvents(1, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // not one interval later
  const std::string e = host->events()[0];
  EXPECT_TRUE(e.starts_with(R"j(plant-a/onRead {"errors":{"gone":"modbus: exception 2 (illegal data address)"},"group":"fast","port":"line1","slave":"plc","timestamp":")j")) << e;
  EXPECT_NE(e.find(R"("values":{"flags":[true,false,true],"temp":12.5}})"), std::string::npos) << e;

  // The registered client serves scripts; NaN in the registers makes the
  // reading unencodable.
  auto entry = registry->Get("plant-a", "line1");
  ASSERT_TRUE(entry);
  // 0x7FC0 followed by 0x0000 is a NaN as float32. JSON has no form for it, so the next port's
  // reading can't be encoded.
  ASSERT_TRUE(entry->Client->WriteRegisters(1, 60, {0x7FC0, 0x0000}));
  ASSERT_TRUE(StopModbusPort(rt, "plant-a", "line1"));
  EXPECT_FALSE(registry->Get("plant-a", "line1"));  // unregistered when the loop ended

  // The same app and port name are used again, which works only because the stop above has freed
  // the actor ID.
  auto nan = Port(port, 100, {{"bad", "holding", 60, 2, "float32", "", "", 0}});
  ASSERT_TRUE(StartModbusPort(rt, {{host, host}, registry}, "plant-a", lines.logger(), nan));
  // Waits at most 300 * 10 ms = 3 s for two failures, which shows that polling goes on after the
  // first.
  for (int i = 0; i < 300 && lines.Count("json: unsupported value: NaN") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(lines.Count("\"msg\":\"modbus handler failed\",\"bundle\":\"plant-a\",\"port\":\"line1\",\"slave\":\"plc\",\"group\":\"fast\",\"error\":\"json: unsupported value: NaN\""), 2u);
  // The one event is still that of the first port.
  EXPECT_EQ(host->events().size(), 1u);  // no handler ran for them
  // Writes 12.5 through the client that the polls are using, so a later poll reads a value that
  // can be encoded.
  ASSERT_TRUE(registry->Get("plant-a", "line1")->Client->WriteRegisters(1, 60, {0x4148, 0x0000}));
  ASSERT_TRUE(host->WaitEvents(2, 2s));
  EXPECT_NE(host->events()[1].find(R"("values":{"bad":12.5})"), std::string::npos);
  ASSERT_TRUE(StopModbusPort(rt, "plant-a", "line1"));
  EXPECT_EQ(StopModbusPort(rt, "plant-a", "line1").error().Text(), "stop \"edgeApp.modbus.plant-a.line1\": not_found");
  // The name is checked before anything else, so empty deps are enough here.
  EXPECT_EQ(StartModbusPort(rt, {}, "a", lines.logger(), connectors::ModbusPortSpec{}).error().Text(),
            "startModbusPort: name is required");
}

TEST(ModbusPortTest, StoppingAPortWhoseDeviceIsSilentIsBounded) {
  // A listener that accepts and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, which getsockname reads back for the spec.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  dunmarrow::actor::Runtime rt;
  auto host = std::make_shared<RecordingHost>();
  Lines lines;
  // Each read has to run into its own time-out, so the first event arrives only after two of them;
  // the wait of 4 s below leaves room for that.
  auto spec = Port(ntohs(a.sin_port), 100, {{"a", "holding", 0, 1, "", "", "", 0}, {"b", "holding", 1, 1, "", "", "", 0}});
  // Without a registry the loop skips registering and unregistering, and the polls run as usual.
  ASSERT_TRUE(StartModbusPort(rt, {{host, host}, nullptr}, "app", lines.logger(), spec));
  ASSERT_TRUE(host->WaitEvents(1, 4s));
  EXPECT_NE(host->events()[0].find(R"j("errors":{"a":"modbus: request timed out","b":"modbus: request timed out"})j"),
            std::string::npos);
  // PollOnce doesn't look for a stop between its reads, so a poll may still have time-outs ahead
  // of it when the stop arrives. The limit checks that StopModbusPort doesn't wait without end for
  // such a poll.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(StopModbusPort(rt, "app", "line1"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  std::this_thread::sleep_for(1500ms);  // a late poll finishes its read and the loop ends
  ::close(fd);
}

}  // namespace
}  // namespace modbus
