/*
 * Checks Modbus port settings from the outside in: ValidateModbusPorts calls CheckPort, which
 * calls CheckSlave, then CheckPollGroup, then CheckRead. The set of handler names is passed down
 * unchanged and is consulted in CheckPollGroup. At each level a required name is checked first,
 * because later messages quote it to say where the fault is. An entry is compared with its earlier
 * siblings after it has passed its own checks, so a broken duplicate is reported as broken, not as
 * a duplicate. The specs are not modified; defaults are merely allowed for.
 */
#include "internal/connectors/modbus/validate.h"

#include <algorithm>

#include "base/text.h"
#include "internal/connectors/modbus/decode.h"

namespace modbus {

namespace {

using base::Quote;
using connectors::ModbusPollGroupSpec;
using connectors::ModbusPortSpec;
using connectors::ModbusReadSpec;
using connectors::ModbusSlaveSpec;

// Holding and input are read as 16-bit registers, coils and discrete as single bits. The match is
// exact, so "Holding" is unknown.
bool IsRegisterFunction(std::string_view f) { return f == "holding" || f == "input"; }
bool IsBitFunction(std::string_view f) { return f == "coils" || f == "discrete"; }

base::Status CheckRead(const std::string& port, const std::string& slave, const std::string& group,
                       const ModbusReadSpec& r) {
  // The label comes first because the prefix p, used by the remaining messages, contains it.
  if (r.Label.empty()) {
    return base::Failf("modbus port {} slave {} group {}: read label is required", Quote(port), Quote(slave), Quote(group));
  }
  const std::string p = fmt::format("modbus port {} slave {} group {} read {}", Quote(port), Quote(slave), Quote(group),
                                    Quote(r.Label));
  if (r.Function.empty()) return base::Failf("{}: function is required (holding/input/coils/discrete)", p);
  if (!IsRegisterFunction(r.Function) && !IsBitFunction(r.Function)) {
    return base::Failf("{}: unknown function {} (want holding/input/coils/discrete)", p, Quote(r.Function));
  }
  if (r.Address < 0 || r.Address > 65535) return base::Failf("{}: address must be 0..65535 (got {})", p, r.Address);
  if (r.Quantity < 1 || r.Quantity > 65535) return base::Failf("{}: quantity must be ≥ 1 (got {})", p, r.Quantity);
  // An empty type is replaced by the one the function implies, such as uint16 for holding and bool
  // for coils. The checks below use this value, so a holding read with no type and quantity 2
  // fails with: type "uint16" requires quantity 1.
  const std::string type = EffectiveType(r);
  auto needQuantity = [&](int64_t n) -> base::Status {
    if (r.Quantity != n) return base::Failf("{}: type {} requires quantity {} (got {})", p, Quote(type), n, r.Quantity);
    return {};
  };
  // Raw data has no fixed width, so it goes with either kind of function and with each quantity
  // that passed the range check.
  if (type == "raw") {
  } else if (type == "bool") {
    if (!IsBitFunction(r.Function)) return base::Failf("{}: type \"bool\" requires function coils or discrete", p);
    if (auto st = needQuantity(1); !st) return st;
  } else if (type == "uint16" || type == "int16" || type == "uint32" || type == "int32" || type == "float32") {
    if (!IsRegisterFunction(r.Function)) return base::Failf("{}: type {} requires function holding or input", p, Quote(type));
    // The 16-bit types fill one register and the 32-bit types two. So uint16 and int16 need
    // quantity 1, while uint32, int32 and float32 need quantity 2.
    if (auto st = needQuantity(type.ends_with("16") ? 1 : 2); !st) return st;
  } else {
    return base::Failf("{}: unknown type {} (want uint16/int16/uint32/int32/float32/bool/raw)", p, Quote(r.Type));
  }
  // Byte and word order are compared in lower case, so "BIG" passes, whereas function and type are
  // case-sensitive. Empty means not set and is accepted; the message quotes the text as it was
  // written.
  if (auto b = AsciiLower(r.ByteOrder); !b.empty() && b != "big" && b != "little") {
    return base::Failf("{}: unknown byteOrder {} (want big or little)", p, Quote(r.ByteOrder));
  }
  if (auto w = AsciiLower(r.WordOrder); !w.empty() && w != "high" && w != "low") {
    return base::Failf("{}: unknown wordOrder {} (want high or low)", p, Quote(r.WordOrder));
  }
  return {};
}

base::Status CheckPollGroup(const std::string& port, const std::string& slave, const ModbusPollGroupSpec& g,
                            const std::set<std::string>& handlers) {
  const std::string p = fmt::format("modbus port {} slave {}", Quote(port), Quote(slave));
  if (g.Name.empty()) return base::Failf("{}: poll group name is required", p);
  // 100 is the lowest interval accepted and 99 fails; zero and negative values fail here too.
  if (g.IntervalMs < 100) return base::Failf("{}: poll group {} intervalMs must be ≥ 100 (got {})", p, Quote(g.Name), g.IntervalMs);
  if (g.Handler.empty()) return base::Failf("{}: poll group {} handler is required", p, Quote(g.Name));
  // The handler must already be in the set given by the caller, which catches a misspelt name at
  // compile time rather than at the first poll.
  if (!handlers.contains(g.Handler)) {
    return base::Failf("{}: poll group {} references unknown handler {}", p, Quote(g.Name), Quote(g.Handler));
  }
  if (g.Reads.empty()) return base::Failf("{}: poll group {} reads must have at least one entry", p, Quote(g.Name));
  for (size_t i = 0; i < g.Reads.size(); ++i) {
    if (auto st = CheckRead(port, slave, g.Name, g.Reads[i]); !st) return st;
    // Looks back at reads 0 to i-1. With labels a, b, a the clash is found at i = 2, j = 0. Labels
    // need to be unique within one group; another group may use the same ones.
    for (size_t j = 0; j < i; ++j) {
      if (g.Reads[j].Label == g.Reads[i].Label) {
        return base::Failf("{} poll group {}: duplicate read label {}", p, Quote(g.Name), Quote(g.Reads[i].Label));
      }
    }
  }
  return {};
}

base::Status CheckSlave(const std::string& port, const ModbusSlaveSpec& s, const std::set<std::string>& handlers) {
  if (s.Name.empty()) return base::Failf("modbus port {}: slave name is required", Quote(port));
  // Modbus addresses single slaves as 1 to 247; 0 is the broadcast address, which no slave
  // answers. The range also fits the uint8_t that the client calls take.
  if (s.UnitID < 1 || s.UnitID > 247) {
    return base::Failf("modbus port {}: slave {} unitId must be 1..247 (got {})", Quote(port), Quote(s.Name), s.UnitID);
  }
  if (s.PollGroups.empty()) {
    return base::Failf("modbus port {}: slave {} pollGroups must have at least one entry", Quote(port), Quote(s.Name));
  }
  for (size_t i = 0; i < s.PollGroups.size(); ++i) {
    if (auto st = CheckPollGroup(port, s.Name, s.PollGroups[i], handlers); !st) return st;
    // Group names are compared within this slave, so two slaves may each have a group named
    // "fast".
    for (size_t j = 0; j < i; ++j) {
      if (s.PollGroups[j].Name == s.PollGroups[i].Name) {
        return base::Failf("modbus port {}: slave {} poll group name {} is duplicated", Quote(port), Quote(s.Name),
                           Quote(s.PollGroups[i].Name));
      }
    }
  }
  return {};
}

// The lists passed in below contain 0, which stands for a setting left out and so passes.
bool OneOf(int64_t v, std::initializer_list<int64_t> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

base::Status CheckPort(const ModbusPortSpec& p, const std::set<std::string>& handlers) {
  if (p.Name.empty()) return base::Fail("modbus port: name is required");
  const std::string n = Quote(p.Name);
  if (p.TimeoutMs < 0) return base::Failf("modbus port {}: timeoutMs must be non-negative", n);
  if (p.Transport.empty()) return base::Failf("modbus port {}: transport is required (tcp, rtu, or rtuovertcp)", n);
  // The transport decides which fields may be set. A field belonging to the other kind is an error
  // rather than being ignored, so a port cannot mix serial and network settings. The transport
  // name is matched exactly: "TCP" is unknown.
  if (p.Transport == "rtu") {
    if (p.SerialPath.empty()) return base::Failf("modbus port {}: serialPath is required for transport \"rtu\"", n);
    if (!p.Host.empty() || p.Port != 0) return base::Failf("modbus port {}: host/port are not allowed for transport \"rtu\"", n);
    if (!OneOf(p.BaudRate, {0, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})) {
      return base::Failf("modbus port {}: unsupported baudRate {}", n, p.BaudRate);
    }
    // Just the success of the conversion matters here; the normalized letter is dropped and the
    // spec keeps its own spelling.
    if (auto par = NormalizeParity(p.Parity); !par) return base::FailWrap("modbus port " + n, par.error());
    if (!OneOf(p.StopBits, {0, 1, 2})) return base::Failf("modbus port {}: stopBits must be 1 or 2 (got {})", n, p.StopBits);
    if (!OneOf(p.DataBits, {0, 7, 8})) return base::Failf("modbus port {}: dataBits must be 7 or 8 (got {})", n, p.DataBits);
  } else if (p.Transport == "tcp" || p.Transport == "rtuovertcp") {
    if (p.Host.empty()) return base::Failf("modbus port {}: host is required for transport {}", n, Quote(p.Transport));
    if (p.Port < 0) return base::Failf("modbus port {}: port must be non-negative", n);
    // Zero and the empty string mean unset, so one value other than these in a serial field is
    // enough to fail.
    if (!p.SerialPath.empty() || p.BaudRate != 0 || !p.Parity.empty() || p.StopBits != 0 || p.DataBits != 0) {
      return base::Failf("modbus port {}: serial fields are not allowed for transport {}", n, Quote(p.Transport));
    }
  } else {
    return base::Failf("modbus port {}: unknown transport {} (want tcp, rtu, or rtuovertcp)", n, Quote(p.Transport));
  }
  if (p.Slaves.empty()) return base::Failf("modbus port {}: slaves must have at least one entry", n);
  // Each slave is checked completely before its name is compared with those before it.
  for (size_t i = 0; i < p.Slaves.size(); ++i) {
    if (auto st = CheckSlave(p.Name, p.Slaves[i], handlers); !st) return st;
    for (size_t j = 0; j < i; ++j) {
      if (p.Slaves[j].Name == p.Slaves[i].Name) {
        return base::Failf("modbus port {}: slave name {} is duplicated", n, Quote(p.Slaves[i].Name));
      }
    }
  }
  return {};
}

}  // namespace

// Only ASCII letters are upper-cased, which keeps the result independent of the locale. For
// example "even" becomes "EVEN" and then "E"; "mark" fails, and its message shows the caller's own
// spelling.
base::Result<std::string> NormalizeParity(std::string_view parity) {
  std::string up(parity);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Empty is a valid result meaning that no parity was given; it is not turned into N.
  if (up.empty()) return up;
  if (up == "N" || up == "NONE") return std::string("N");
  if (up == "E" || up == "EVEN") return std::string("E");
  if (up == "O" || up == "ODD") return std::string("O");
  return base::Failf("parity must be N/E/O or None/Even/Odd (got {})", Quote(parity));
}

base::Status ValidateModbusPorts(const std::vector<connectors::ModbusPortSpec>& ports,
                                 const std::set<std::string>& handlers) {
  // An empty list of ports is valid, as the loop then has nothing to check.
  for (size_t i = 0; i < ports.size(); ++i) {
    if (auto st = CheckPort(ports[i], handlers); !st) return st;
    for (size_t j = 0; j < i; ++j) {
      if (ports[j].Name == ports[i].Name) return base::Failf("modbus port name {} is duplicated", Quote(ports[i].Name));
    }
  }
  return {};
}

}  // namespace modbus
