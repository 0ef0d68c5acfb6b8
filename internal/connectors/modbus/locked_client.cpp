/*
 * Serialises the requests of several users onto one Client and reopens its connection when it has
 * dropped. The read and write methods wrap their request in a lambda and hand it to Run, which
 * holds mu_ from the closed check to the end of the request. ExecuteRead sits on top: it maps a
 * read's function name to the enum, fetches registers or bits through the ModbusClient interface
 * and passes them to the decoder.
 */
#include "internal/connectors/modbus/locked_client.h"

#include "base/text.h"
#include "internal/connectors/modbus/decode.h"

namespace modbus {

LockedModbusClient::LockedModbusClient(std::unique_ptr<Client> inner, ReopenObserver observer,
                                       std::chrono::milliseconds reopenEvery)
    : inner_(std::move(inner)), observer_(std::move(observer)), reopenEvery_(reopenEvery) {}

template <class Op>
auto LockedModbusClient::Run(uint8_t unit, Op op) -> decltype(op(std::declval<Client&>())) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("modbus: client closed");
  if (!inner_->IsOpen()) {
    const auto now = std::chrono::steady_clock::now();
    // The time is stamped before Open is tried, so a failed attempt starts the wait as well. With
    // 5000 ms, a failure at 0 s makes a request at 2 s fail at once, and one at 5 s tries again.
    if (now - lastReopen_ < reopenEvery_) return base::Fail("modbus: not connected");
    lastReopen_ = now;
    auto st = inner_->Open(base::Context::Background());
    // The observer runs while mu_ is held. It must not call back into this client, because
    // std::mutex is not recursive.
    if (observer_) observer_(st);
    if (!st) return base::Fail("modbus: not connected: " + st.error().Text());
  }
  // The unit is selected anew for each request, since the previous one may have addressed another
  // slave on the same connection.
  inner_->SetUnitID(unit);
  return op(*inner_);
}

base::Result<std::vector<uint16_t>> LockedModbusClient::ReadRegisters(uint8_t unit, Function fn, uint16_t address,
                                                                      uint16_t quantity) {
  // Checked before Run, so a wrong function neither waits for the mutex nor triggers a reopen.
  if (fn != Function::Holding && fn != Function::Input) {
    return base::Failf("modbusRegType: not a register function ({})", static_cast<int>(fn));
  }
  // The Modbus function codes are 3 for holding registers and 4 for input registers.
  const uint8_t fc = fn == Function::Holding ? 3 : 4;
  return Run(unit, [&](Client& c) { return c.ReadRegisters(fc, address, quantity); });
}

base::Result<std::vector<bool>> LockedModbusClient::ReadBits(uint8_t unit, Function fn, uint16_t address,
                                                             uint16_t quantity) {
  if (fn != Function::Coils && fn != Function::Discrete) {
    return base::Failf("ReadBits: unsupported function {}", static_cast<int>(fn));
  }
  const uint8_t fc = fn == Function::Coils ? 1 : 2;
  return Run(unit, [&](Client& c) { return c.ReadBits(fc, address, quantity); });
}

base::Status LockedModbusClient::WriteRegister(uint8_t unit, uint16_t address, uint16_t value) {
  return Run(unit, [&](Client& c) { return c.WriteRegister(address, value); });
}
base::Status LockedModbusClient::WriteRegisters(uint8_t unit, uint16_t address, const std::vector<uint16_t>& values) {
  return Run(unit, [&](Client& c) { return c.WriteRegisters(address, values); });
}
base::Status LockedModbusClient::WriteCoil(uint8_t unit, uint16_t address, bool value) {
  return Run(unit, [&](Client& c) { return c.WriteCoil(address, value); });
}
base::Status LockedModbusClient::WriteCoils(uint8_t unit, uint16_t address, const std::vector<bool>& values) {
  return Run(unit, [&](Client& c) { return c.WriteCoils(address, values); });
}

// Waits for a request in progress, as Run holds the same mutex. closed_ is never reset, so Run
// can't reopen the connection afterwards.
void LockedModbusClient::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  inner_->Close();
}

base::Result<lua::HostValue> ExecuteRead(ModbusClient& client, uint8_t unit, const connectors::ModbusReadSpec& read) {
  Function fn;
  if (read.Function == "holding") fn = Function::Holding;
  else if (read.Function == "input") fn = Function::Input;
  else if (read.Function == "coils") fn = Function::Coils;
  else if (read.Function == "discrete") fn = Function::Discrete;
  else return base::Failf("unknown function {}", base::Quote(read.Function));
  const auto address = static_cast<uint16_t>(read.Address);
  const auto quantity = static_cast<uint16_t>(read.Quantity);
  if (fn == Function::Holding || fn == Function::Input) {
    auto regs = client.ReadRegisters(unit, fn, address, quantity);
    // The client's error passes through unchanged, so PollOnce can store its text under the read's
    // label.
    if (!regs) return std::unexpected(regs.error());
    return DecodeRegisters(*regs, read);
  }
  auto bits = client.ReadBits(unit, fn, address, quantity);
  if (!bits) return std::unexpected(bits.error());
  return DecodeBits(*bits, read);
}

}  // namespace modbus
