// trellan.modbus.read and trellan.modbus.write for the scripts of one app:
// they reach only that app's ports, through the Modbus client registry, and
// answer true and the result or false and a message (the end of the run's
// context raises instead).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/connectors/modbus/locked_client.h"
#include "lua/embed/adapters.h"

namespace modbus {

// Read first, then write. registry may be null: both then fail softly with
// "modbus registry not configured".
std::vector<lua::Binding> ModbusBindings(std::shared_ptr<ModbusClientRegistry> registry, std::string appID);

// An integer, or a whole float, in 0..65535: "modbus write: holding values
// must be integers in 0..65535".
base::Result<uint16_t> RegisterNumber(const lua::HostValue& v);
// The two writes of trellan.modbus.write.
base::Status WriteModbusHolding(ModbusClient& client, uint8_t unit, uint16_t address, const lua::HostValue& values);
base::Status WriteModbusCoils(ModbusClient& client, uint8_t unit, uint16_t address, const lua::HostValue& values);

}  // namespace modbus
