// The port's client as its poll tasks and the app's scripts share it: every
// operation holds one mutex for the unit selection and the request
// together, so requests of different poll groups and scripts interleave
// request by request, never inside one. A connection that broke is opened
// again by the next request, at most once every 5 s (by default); requests in between
// fail at once with "modbus: not connected".
//
// Thread rules: safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "internal/connectors/common/registry.h"
#include "internal/connectors/common/specs.h"
#include "internal/connectors/modbus/client.h"
#include "lua/embed/host_value.h"

namespace modbus {

enum class Function { Holding = 0, Input = 1, Coils = 2, Discrete = 3 };

class ModbusClient {
 public:
  virtual ~ModbusClient() = default;
  virtual base::Result<std::vector<uint16_t>> ReadRegisters(uint8_t unit, Function fn, uint16_t address,
                                                            uint16_t quantity) = 0;
  virtual base::Result<std::vector<bool>> ReadBits(uint8_t unit, Function fn, uint16_t address, uint16_t quantity) = 0;
  virtual base::Status WriteRegister(uint8_t unit, uint16_t address, uint16_t value) = 0;
  virtual base::Status WriteRegisters(uint8_t unit, uint16_t address, const std::vector<uint16_t>& values) = 0;
  virtual base::Status WriteCoil(uint8_t unit, uint16_t address, bool value) = 0;
  virtual base::Status WriteCoils(uint8_t unit, uint16_t address, const std::vector<bool>& values) = 0;
};

class LockedModbusClient final : public ModbusClient {
 public:
  // Told of every reopen attempt after a broken connection: the error, or
  // none when the connection is back.
  using ReopenObserver = std::function<void(const base::Status&)>;
  inline static constexpr std::chrono::seconds kReopenEvery{5};

  LockedModbusClient(std::unique_ptr<Client> inner, ReopenObserver observer,
                     std::chrono::milliseconds reopenEvery = kReopenEvery);

  base::Result<std::vector<uint16_t>> ReadRegisters(uint8_t unit, Function fn, uint16_t address,
                                                    uint16_t quantity) override;
  base::Result<std::vector<bool>> ReadBits(uint8_t unit, Function fn, uint16_t address, uint16_t quantity) override;
  base::Status WriteRegister(uint8_t unit, uint16_t address, uint16_t value) override;
  base::Status WriteRegisters(uint8_t unit, uint16_t address, const std::vector<uint16_t>& values) override;
  base::Status WriteCoil(uint8_t unit, uint16_t address, bool value) override;
  base::Status WriteCoils(uint8_t unit, uint16_t address, const std::vector<bool>& values) override;

  // Closes the connection for good; later requests fail.
  void Close();

 private:
  // Locks, makes sure the connection is open, selects the unit, runs op.
  template <class Op>
  auto Run(uint8_t unit, Op op) -> decltype(op(std::declval<Client&>()));

  std::mutex mu_;
  std::unique_ptr<Client> inner_;  // guarded by mu_
  ReopenObserver observer_;
  std::chrono::milliseconds reopenEvery_;
  bool closed_ = false;                                 // guarded by mu_
  std::chrono::steady_clock::time_point lastReopen_{};  // guarded by mu_
};

// What the registry holds for one port: its client and a copy of its spec.
struct ModbusRegistryEntry {
  std::shared_ptr<ModbusClient> Client;
  connectors::ModbusPortSpec Spec;
};
using ModbusClientRegistry = connectors::ClientRegistry<ModbusRegistryEntry>;

// One read of a poll group or of trellan.modbus.read, decoded: "unknown
// function %q", the client's errors, the decoding errors.
base::Result<lua::HostValue> ExecuteRead(ModbusClient& client, uint8_t unit, const connectors::ModbusReadSpec& read);

}  // namespace modbus
