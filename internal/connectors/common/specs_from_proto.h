// Conversion of the pushed connection messages into connection specs: field
// by field, optional fields only when present, nested optional messages only
// when present, lists in order, maps copied. Nothing is validated or
// defaulted here, and nothing fails.
#pragma once

#include "internal/connectors/common/specs.h"
#include "tarnwick/trellan/v1/config.pb.h"

namespace connectors {

namespace v1 = tarnwick::trellan::v1;

ModbusPortSpec ModbusPortFromProto(const v1::ControllerConfigModbusPort& p);
MQTTBrokerSpec MQTTBrokerFromProto(const v1::ControllerConfigMQTTBroker& b);
OPCUAEndpointSpec OPCUAEndpointFromProto(const v1::ControllerConfigOPCUAEndpoint& e);
SNMPDeviceSpec SNMPDeviceFromProto(const v1::ControllerConfigSNMPDevice& d);

}  // namespace connectors
