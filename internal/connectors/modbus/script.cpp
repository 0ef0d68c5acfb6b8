/*
 * Gives Lua scripts two calls, trellan.modbus.read and trellan.modbus.write, bound to one app.
 * Each call first resolves the port and slave names through Find, then checks the numbers, then
 * the run's context, and after that talks to the port's client. Writes go on to WriteModbusHolding
 * or WriteModbusCoils, which turn the Lua value into registers or bits before anything is sent.
 * Bad names, bad ranges and client failures come back as soft errors, while the context's error is
 * passed on unchanged.
 */
#include "internal/connectors/modbus/script.h"

#include <cmath>

#include "internal/connectors/common/delivery.h"
#include "lua/embed/host_call.h"

namespace modbus {

using lua::HostValue;
using Unit = std::monostate;

namespace {

base::Error SoftText(std::string text) { return lua::MakeSoftError(std::move(text)); }

// An empty Lua table does not show whether it is a list or a map, so both forms are tested.
bool EmptyTable(const HostValue& v) {
  return (v.IsMap() && v.AsMap().empty()) || (v.IsList() && v.AsList().empty());
}

// The port's entry and the slave's unit id, or the soft error to return.
struct Target {
  ModbusRegistryEntry entry;
  uint8_t unit = 0;
};
// A null registry, an unknown port and an unknown slave each give their own soft error, so a
// script can tell them apart. Slave names are compared exactly, including case.
base::Result<Target> Find(const std::shared_ptr<ModbusClientRegistry>& reg, const std::string& appID,
                          const std::string& port, const std::string& slave) {
  if (!reg) return std::unexpected(SoftText("modbus registry not configured"));
  auto e = reg->Get(appID, port);
  if (!e) return std::unexpected(SoftText("unknown modbus port: " + port));
  for (const auto& s : e->Spec.Slaves) {
    if (s.Name == slave) return Target{std::move(*e), static_cast<uint8_t>(s.UnitID)};
  }
  return std::unexpected(SoftText("unknown modbus slave: " + slave));
}

}  // namespace

base::Result<uint16_t> RegisterNumber(const HostValue& v) {
  if (v.IsInteger() && v.AsInteger() >= 0 && v.AsInteger() <= 65535) return static_cast<uint16_t>(v.AsInteger());
  // Lua arithmetic may yield floats for whole numbers, so 7.0 is accepted as 7, while 7.5 fails
  // because its truncation is 7. NaN fails the range comparisons. The range is tested before the
  // cast because converting an out-of-range double to uint16_t is undefined.
  if (v.IsFloat()) {
    const double x = v.AsFloat();
    if (x >= 0.0 && x <= 65535.0 && std::trunc(x) == x) return static_cast<uint16_t>(x);
  }
  return base::Fail("modbus write: holding values must be integers in 0..65535");
}

// The kind of value picks the request: a list goes to WriteRegisters even with one element, a
// plain number to WriteRegister. For example {10, 20} at address 100 sets registers 100 and 101. A
// non-empty map is not a list and ends in RegisterNumber's error.
base::Status WriteModbusHolding(ModbusClient& client, uint8_t unit, uint16_t address, const HostValue& values) {
  if (EmptyTable(values)) return base::Fail("modbus write: empty values table");
  if (values.IsList()) {
    std::vector<uint16_t> regs;
    for (const auto& item : values.AsList()) {
      auto n = RegisterNumber(item);
      // The whole list is converted before the client is called, so one bad element means that no
      // register is written.
      if (!n) return std::unexpected(n.error());
      regs.push_back(*n);
    }
    return client.WriteRegisters(unit, address, regs);
  }
  auto n = RegisterNumber(values);
  if (!n) return std::unexpected(n.error());
  return client.WriteRegister(unit, address, *n);
}

base::Status WriteModbusCoils(ModbusClient& client, uint8_t unit, uint16_t address, const HostValue& values) {
  if (EmptyTable(values)) return base::Fail("modbus write: empty values table");
  if (values.IsBoolean()) return client.WriteCoil(unit, address, values.AsBoolean());
  // Numbers are not taken as bits: 0 and 1 fail here, and inside a list they fail in the loop
  // below.
  if (!values.IsList()) return base::Fail("modbus write: coils value must be a bool or a table of bools");
  std::vector<bool> bits;
  for (const auto& item : values.AsList()) {
    if (!item.IsBoolean()) return base::Fail("modbus write: coil values must be bools");
    bits.push_back(item.AsBoolean());
  }
  return client.WriteCoils(unit, address, bits);
}

std::vector<lua::Binding> ModbusBindings(std::shared_ptr<ModbusClientRegistry> registry, std::string appID) {
  using lua::Scalar;
  using OptText = std::optional<std::string>;
  std::vector<lua::Binding> out;
  // The lambda holds its own copies of registry and appID, since it runs after this function has
  // returned. appID is not a script argument, so a script cannot name another app.
  out.push_back(lua::Async(lua::Function6With<std::string, std::string, std::string, int64_t, int64_t, OptText, HostValue>(
      "trellan.modbus.read", Scalar<std::string>(), Scalar<std::string>(), Scalar<std::string>(), Scalar<int64_t>(),
      Scalar<int64_t>(), lua::Optional(Scalar<std::string>()), lua::Dynamic(),
      [registry, appID](const base::Context& ctx, std::string port, std::string slave, std::string function,
                        int64_t address, int64_t quantity, OptText type) -> base::Result<HostValue> {
        auto t = Find(registry, appID, port, slave);
        if (!t) return std::unexpected(t.error());
        if (address < 0 || address > 65535 || quantity < 1 || quantity > 65535) {
          return std::unexpected(SoftText("modbus address or quantity out of range"));
        }
        // Returned without the soft wrapping, so a cancelled or expired run stops the script
        // instead of handing it a message.
        if (auto err = ctx.Err()) return std::unexpected(*err);
        // An omitted type becomes "raw" here, unlike in a configured poll read, where an empty
        // type on holding registers is validated as uint16.
        connectors::ModbusReadSpec read{"_call", function, address, quantity, type.value_or("raw"), "", "", 0};
        auto v = ExecuteRead(*t->entry.Client, t->unit, read);
        if (!v) return std::unexpected(connectors::Soft(v.error()));
        return std::move(*v);
      })));
  out.push_back(lua::Async(lua::Function5With<std::string, std::string, std::string, int64_t, HostValue, Unit>(
      "trellan.modbus.write", Scalar<std::string>(), Scalar<std::string>(), Scalar<std::string>(), Scalar<int64_t>(),
      lua::Dynamic(), lua::Nil(),
      [registry, appID](const base::Context& ctx, std::string port, std::string slave, std::string function,
                        int64_t address, HostValue values) -> base::Result<Unit> {
        auto t = Find(registry, appID, port, slave);
        if (!t) return std::unexpected(t.error());
        // This check makes the uint16_t casts below lossless.
        if (address < 0 || address > 65535) return std::unexpected(SoftText("modbus address out of range"));
        if (auto err = ctx.Err()) return std::unexpected(*err);
        base::Status st;
        // Function names match exactly, and these two are the writable ones; "input" or "discrete"
        // gets the soft error below.
        if (function == "coils") {
          st = WriteModbusCoils(*t->entry.Client, t->unit, static_cast<uint16_t>(address), values);
        } else if (function == "holding") {
          st = WriteModbusHolding(*t->entry.Client, t->unit, static_cast<uint16_t>(address), values);
        } else {
          return std::unexpected(SoftText("modbus write function must be 'holding' or 'coils' (got " + function + ")"));
        }
        if (!st) return std::unexpected(connectors::Soft(st.error()));
        return Unit{};
      })));
  return out;
}

}  // namespace modbus
