// Validation of Modbus ports: every rule's message, the order in which the
// rules apply, and the URL and line settings a valid port gives.
#include <gtest/gtest.h>

#include <functional>

#include "internal/connectors/modbus/port.h"
#include "internal/connectors/modbus/validate.h"

namespace modbus {
namespace {

using connectors::ModbusPortSpec;

// A port that passes with several values on their lower limits: unit 1, address 0 and interval
// 100. The read is float32 with quantity 2 because that type needs two registers. Port and
// TimeoutMs stay unset. The tests copy this port and change what they need.
ModbusPortSpec ValidTCP() {
  ModbusPortSpec p;
  p.Name = "line1";
  p.Transport = "tcp";
  p.Host = "10.0.0.5";
  connectors::ModbusSlaveSpec s{"plc", 1, {}};
  s.PollGroups.push_back({"fast", 100, {{"temp", "holding", 0, 2, "float32", "", "", 0}}, "onRead"});
  p.Slaves.push_back(s);
  return p;
}

// Each case alters a valid port and expects the exact message, so the table also pins the order of
// the rules. The "rtu path" case, for instance, leaves Host set and still expects the serialPath
// message, because that rule comes before the one on host and port.
TEST(ValidateModbusTest, EveryRuleHasItsMessage) {
  struct Case {
    const char* name;
    std::function<void(ModbusPortSpec&)> change;
    const char* want;
  };
  // The return type is spelled out because plain deduction would return a copy, and the changes
  // would then miss the port under test.
  auto R = [](ModbusPortSpec& p) -> connectors::ModbusReadSpec& { return p.Slaves[0].PollGroups[0].Reads[0]; };
  auto G = [](ModbusPortSpec& p) -> connectors::ModbusPollGroupSpec& { return p.Slaves[0].PollGroups[0]; };
  // The prefix CheckRead puts before its messages once the label is known; the second table lists
  // just the text after it.
  const std::string rp = "modbus port \"line1\" slave \"plc\" group \"fast\" read \"temp\": ";
  // The baud, parity, stop bit and data bit cases also set SerialPath and clear Host, as otherwise
  // an earlier rtu rule would answer first. The duplicate cases append a copy of a valid entry, so
  // nothing but the repeated name or label can fail.
  const Case cases[] = {
      {"name", [](auto& p) { p.Name = ""; }, "modbus port: name is required"},
      {"timeout", [](auto& p) { p.TimeoutMs = -1; }, "modbus port \"line1\": timeoutMs must be non-negative"},
      {"transport", [](auto& p) { p.Transport = ""; }, "modbus port \"line1\": transport is required (tcp, rtu, or rtuovertcp)"},
      {"transport case", [](auto& p) { p.Transport = "TCP"; }, "modbus port \"line1\": unknown transport \"TCP\" (want tcp, rtu, or rtuovertcp)"},
      {"rtu path", [](auto& p) { p.Transport = "rtu"; }, "modbus port \"line1\": serialPath is required for transport \"rtu\""},
      {"rtu host", [](auto& p) { p.Transport = "rtu"; p.SerialPath = "/dev/ttyS0"; }, "modbus port \"line1\": host/port are not allowed for transport \"rtu\""},
      {"baud", [](auto& p) { p.Transport = "rtu"; p.SerialPath = "/dev/ttyS0"; p.Host = ""; p.BaudRate = 14400; }, "modbus port \"line1\": unsupported baudRate 14400"},
      {"parity", [](auto& p) { p.Transport = "rtu"; p.SerialPath = "/dev/ttyS0"; p.Host = ""; p.Parity = "mark"; }, "modbus port \"line1\": parity must be N/E/O or None/Even/Odd (got \"mark\")"},
      {"stop bits", [](auto& p) { p.Transport = "rtu"; p.SerialPath = "/dev/ttyS0"; p.Host = ""; p.StopBits = 3; }, "modbus port \"line1\": stopBits must be 1 or 2 (got 3)"},
      {"data bits", [](auto& p) { p.Transport = "rtu"; p.SerialPath = "/dev/ttyS0"; p.Host = ""; p.DataBits = 6; }, "modbus port \"line1\": dataBits must be 7 or 8 (got 6)"},
      {"host", [](auto& p) { p.Transport = "rtuovertcp"; p.Host = ""; }, "modbus port \"line1\": host is required for transport \"rtuovertcp\""},
      {"port", [](auto& p) { p.Port = -1; }, "modbus port \"line1\": port must be non-negative"},
      {"serial on tcp", [](auto& p) { p.Parity = "E"; }, "modbus port \"line1\": serial fields are not allowed for transport \"tcp\""},
      {"no slaves", [](auto& p) { p.Slaves.clear(); }, "modbus port \"line1\": slaves must have at least one entry"},
      {"slave name", [](auto& p) { p.Slaves[0].Name = ""; }, "modbus port \"line1\": slave name is required"},
      {"unit 0", [](auto& p) { p.Slaves[0].UnitID = 0; }, "modbus port \"line1\": slave \"plc\" unitId must be 1..247 (got 0)"},
      {"unit 248", [](auto& p) { p.Slaves[0].UnitID = 248; }, "modbus port \"line1\": slave \"plc\" unitId must be 1..247 (got 248)"},
      {"no groups", [](auto& p) { p.Slaves[0].PollGroups.clear(); }, "modbus port \"line1\": slave \"plc\" pollGroups must have at least one entry"},
      {"dup slave", [](auto& p) { p.Slaves.push_back(p.Slaves[0]); }, "modbus port \"line1\": slave name \"plc\" is duplicated"},
      {"group name", [G](auto& p) { G(p).Name = ""; }, "modbus port \"line1\" slave \"plc\": poll group name is required"},
      {"interval", [G](auto& p) { G(p).IntervalMs = 99; }, "modbus port \"line1\" slave \"plc\": poll group \"fast\" intervalMs must be ≥ 100 (got 99)"},
      {"handler", [G](auto& p) { G(p).Handler = ""; }, "modbus port \"line1\" slave \"plc\": poll group \"fast\" handler is required"},
      {"unknown handler", [G](auto& p) { G(p).Handler = "nope"; }, "modbus port \"line1\" slave \"plc\": poll group \"fast\" references unknown handler \"nope\""},
      {"no reads", [G](auto& p) { G(p).Reads.clear(); }, "modbus port \"line1\" slave \"plc\": poll group \"fast\" reads must have at least one entry"},
      {"dup group", [](auto& p) { p.Slaves[0].PollGroups.push_back(p.Slaves[0].PollGroups[0]); }, "modbus port \"line1\": slave \"plc\" poll group name \"fast\" is duplicated"},
      {"dup label", [G](auto& p) { G(p).Reads.push_back(G(p).Reads[0]); }, "modbus port \"line1\" slave \"plc\" poll group \"fast\": duplicate read label \"temp\""},
      {"label", [R](auto& p) { R(p).Label = ""; }, "modbus port \"line1\" slave \"plc\" group \"fast\": read label is required"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    // A fresh port per case keeps one change from leaking into the next.
    auto p = ValidTCP();
    c.change(p);
    auto st = ValidateModbusPorts({p}, {"onRead"});
    // Must be an ASSERT: the next line reads the error, which exists only when validation has
    // failed.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  struct ReadCase {
    std::function<void(connectors::ModbusReadSpec&)> change;
    std::string want;  // after the read's prefix
  };
  // These start from a holding read of type float32 and quantity 2. That is why clearing the type
  // alone fails on quantity: the type falls back to uint16, which wants 1. Switching to coils with
  // no type gives bool, which also wants 1.
  const ReadCase reads[] = {
      {[](auto& r) { r.Function = ""; }, "function is required (holding/input/coils/discrete)"},
      {[](auto& r) { r.Function = "Holding"; }, "unknown function \"Holding\" (want holding/input/coils/discrete)"},
      {[](auto& r) { r.Address = 65536; }, "address must be 0..65535 (got 65536)"},
      {[](auto& r) { r.Quantity = 0; }, "quantity must be ≥ 1 (got 0)"},
      {[](auto& r) { r.Type = "bool"; }, "type \"bool\" requires function coils or discrete"},
      {[](auto& r) { r.Function = "coils"; r.Type = ""; }, "type \"bool\" requires quantity 1 (got 2)"},
      {[](auto& r) { r.Function = "discrete"; r.Type = "int16"; }, "type \"int16\" requires function holding or input"},
      {[](auto& r) { r.Type = ""; }, "type \"uint16\" requires quantity 1 (got 2)"},
      {[](auto& r) { r.Type = "uint32"; r.Quantity = 1; }, "type \"uint32\" requires quantity 2 (got 1)"},
      {[](auto& r) { r.Type = "UINT16"; }, "unknown type \"UINT16\" (want uint16/int16/uint32/int32/float32/bool/raw)"},
      {[](auto& r) { r.ByteOrder = "middle"; }, "unknown byteOrder \"middle\" (want big or little)"},
      {[](auto& r) { r.WordOrder = "Mid"; }, "unknown wordOrder \"Mid\" (want high or low)"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.want);
    auto p = ValidTCP();
    // R returns a reference into p, so the change reaches the port that is validated next.
    c.change(R(p));
    auto st = ValidateModbusPorts({p}, {"onRead"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), rp + c.want);
  }
}

// Covers the upper limits and the spellings that are accepted, then shows which error wins when a
// port is both invalid and a duplicate.
TEST(ValidateModbusTest, AcceptsTheEdgesAndReportsDuplicatesOnlyAfterTheEntryIsValid) {
  auto p = ValidTCP();
  p.Slaves[0].UnitID = 247;
  // Mixed case is accepted for both orders, since they are compared in lower case.
  p.Slaves[0].PollGroups[0].Reads[0].ByteOrder = "BIG";
  p.Slaves[0].PollGroups[0].Reads[0].WordOrder = "Low";
  // Raw is allowed with coils and has no fixed quantity, so address and quantity can each sit on
  // their upper limit of 65535.
  p.Slaves[0].PollGroups[0].Reads.push_back({"all", "coils", 65535, 65535, "raw", "", "", 0});
  // The second port needs its own name, and Host cleared because rtu rejects it. Its stop and data
  // bits stay 0, which counts as unset.
  EXPECT_TRUE(ValidateModbusPorts({p, [] { auto q = ValidTCP(); q.Name = "line2"; q.Transport = "rtu"; q.Host = ""; q.SerialPath = "/dev/ttyUSB0"; q.Parity = "even"; q.BaudRate = 9600; return q; }()}, {"onRead"}));
  // Keeps the name "line1", so it breaks the unit id rule and the unique name rule at once.
  auto bad = p;
  bad.Slaves[0].UnitID = 0;
  // The second port is valid by itself, so the name clash is what remains to report.
  EXPECT_EQ(ValidateModbusPorts({p, p}, {"onRead"}).error().Text(), "modbus port name \"line1\" is duplicated");
  // The unit id error wins because a port is fully checked before its name is compared.
  EXPECT_EQ(ValidateModbusPorts({p, bad}, {"onRead"}).error().Text(),
            "modbus port \"line1\": slave \"plc\" unitId must be 1..247 (got 0)");
}

// Reuses one port and changes it step by step, so each expectation depends on the lines before it.
TEST(ModbusClientConfigTest, URLAndLineSettings) {
  auto p = ValidTCP();
  // Port is unset here, and the URL gets 502, the standard Modbus TCP port.
  EXPECT_EQ(*BuildModbusURL(p), "tcp://10.0.0.5:502");
  // A port number inside Host takes precedence, so the 9 set below does not appear in the URL.
  p.Host = "10.0.0.5:1502";
  p.Port = 9;
  EXPECT_EQ(*BuildModbusURL(p), "tcp://10.0.0.5:1502");
  p.Transport = "rtuovertcp";
  // Without a port in Host, the Port field is used, giving 4001.
  p.Host = "192.168.1.20";
  p.Port = 4001;
  auto cfg = BuildModbusClientConfig(p);
  EXPECT_EQ(cfg->URL, "rtuovertcp://192.168.1.20:4001");
  // TimeoutMs was left at 0, for which the client gets one second.
  EXPECT_EQ(cfg->Timeout, std::chrono::milliseconds(1000));
  // Host and Port are still set, yet the rtu URL is built from SerialPath alone. Validation would
  // reject this mix; the builder does not repeat that check.
  p.Transport = "rtu";
  p.SerialPath = "COM3";
  p.Parity = "even";
  cfg = BuildModbusClientConfig(p);
  EXPECT_EQ(cfg->URL, "rtu://COM3");
  EXPECT_EQ(cfg->Parity, 'E');
  EXPECT_EQ(cfg->StopBits, 0);  // the client then uses 1 stop bit with parity, 2 without
  // The builder reports an unknown transport by itself, without relying on earlier validation.
  p.Transport = "x";
  EXPECT_EQ(BuildModbusURL(p).error().Text(), "unknown transport \"x\"");
}

}  // namespace
}  // namespace modbus
