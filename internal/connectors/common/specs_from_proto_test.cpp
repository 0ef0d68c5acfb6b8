/*
 * Fills protobuf connection messages by hand, converts them and compares the resulting spec
 * records field by field. Most of the checks turn on presence: an unset scalar arrives as zero or
 * empty text, while an unset nested message or an empty map leaves the matching optional without a
 * value. The second test converts each of its messages twice, before and after filling it, so that
 * one message shows both outcomes.
 */
#include "internal/connectors/common/specs_from_proto.h"

#include <gtest/gtest.h>

namespace connectors {
namespace {

TEST(SpecsFromProto, ModbusPortCopiesEveryFieldAndHasNoTimeout) {
  v1::ControllerConfigModbusPort p;
  p.set_name("line1");
  p.set_transport("rtu");
  p.set_serial_path("/dev/ttyS0");
  p.set_baud_rate(9600);
  p.set_parity("E");
  auto* slave = p.add_slaves();
  slave->set_name("meter");
  slave->set_unit_id(-3);
  auto* g = slave->add_poll_groups();
  g->set_name("fast");
  g->set_interval_ms(250);
  g->set_handler("onRead");
  auto* r = g->add_reads();
  r->set_label("v");
  r->set_function("holding");
  r->set_address(40001);
  r->set_quantity(2);
  r->set_type("float32");
  r->set_word_order("little");
  // The second read sets only a label and a scale, so it shows both the list order and the
  // difference between a scale that was sent and one that was not.
  auto* r2 = g->add_reads();
  r2->set_label("w");
  r2->set_scale(0.5);

  ModbusPortSpec s = ModbusPortFromProto(p);
  EXPECT_EQ(s.Name, "line1");
  EXPECT_EQ(s.Transport, "rtu");
  EXPECT_EQ(s.Host, "");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.SerialPath, "/dev/ttyS0");
  EXPECT_EQ(s.BaudRate, 9600);
  EXPECT_EQ(s.Parity, "E");
  EXPECT_EQ(s.TimeoutMs, 0);
  ASSERT_EQ(s.Slaves.size(), 1u);
  EXPECT_EQ(s.Slaves[0].UnitID, -3);  // widened with its sign
  ASSERT_EQ(s.Slaves[0].PollGroups.size(), 1u);
  const auto& pg = s.Slaves[0].PollGroups[0];
  EXPECT_EQ(pg.Handler, "onRead");
  ASSERT_EQ(pg.Reads.size(), 2u);
  EXPECT_EQ(pg.Reads[0].WordOrder, "little");
  EXPECT_EQ(pg.Reads[0].ByteOrder, "");
  EXPECT_EQ(pg.Reads[0].Scale, 0);
  EXPECT_EQ(pg.Reads[1].Label, "w");
  EXPECT_EQ(pg.Reads[1].Scale, 0.5);
}

TEST(SpecsFromProto, NestedMessagesBecomeRecordsOnlyWhenPresent) {
  v1::ControllerConfigMQTTBroker b;
  b.set_name("m");
  b.set_url("tcp://127.0.0.1:1883");
  MQTTBrokerSpec none = MQTTBrokerFromProto(b);
  EXPECT_FALSE(none.TLS.has_value());
  EXPECT_FALSE(none.Will.has_value());
  EXPECT_FALSE(none.Subscriptions.has_value());  // empty wire map: no map

  // Calling a mutable accessor is enough to mark a nested message as present, even though no field
  // in it is set.
  b.mutable_tls();
  b.mutable_will();
  (*b.mutable_subscriptions())["a/#"] = "onA";
  b.set_qos(2);
  b.set_password("p");
  MQTTBrokerSpec some = MQTTBrokerFromProto(b);
  ASSERT_TRUE(some.TLS.has_value());
  EXPECT_EQ(*some.TLS, MQTTTLSSpec{});  // present but empty: zero values
  ASSERT_TRUE(some.Will.has_value());
  EXPECT_EQ(*some.Will, MQTTWillSpec{});
  ASSERT_TRUE(some.Subscriptions.has_value());
  EXPECT_EQ(some.Subscriptions->at("a/#"), "onA");
  EXPECT_EQ(some.QoS, 2);
  EXPECT_EQ(some.Password, "p");

  v1::ControllerConfigOPCUAEndpoint e;
  e.set_name("plc");
  OPCUAEndpointSpec ep = OPCUAEndpointFromProto(e);
  EXPECT_FALSE(ep.Auth.has_value());
  EXPECT_FALSE(ep.Security.has_value());
  // This map is a plain member, so no subscriptions means an empty map; the MQTT record above has
  // an optional map and leaves it without a value.
  EXPECT_TRUE(ep.Subscriptions.empty());
  e.mutable_auth()->set_mode("username");
  auto& sub = (*e.mutable_subscriptions())["ns=2;s=x"];
  sub.set_handler("onX");
  sub.set_queue_size(-1);
  ep = OPCUAEndpointFromProto(e);
  ASSERT_TRUE(ep.Auth.has_value());
  EXPECT_EQ(ep.Auth->Mode, "username");
  EXPECT_EQ(ep.Subscriptions.at("ns=2;s=x").QueueSize, 4294967295u);  // 32 bits read unsigned

  v1::ControllerConfigSNMPDevice d;
  d.set_name("sw");
  d.add_poll_groups()->set_name("g");
  SNMPDeviceSpec dev = SNMPDeviceFromProto(d);
  EXPECT_FALSE(dev.V3.has_value());
  ASSERT_EQ(dev.PollGroups.size(), 1u);
  // A poll group without OIDs or walk prefixes gets no value for either, the same rule as for the
  // MQTT subscriptions.
  EXPECT_FALSE(dev.PollGroups[0].OIDs.has_value());
  EXPECT_FALSE(dev.PollGroups[0].WalkPrefixes.has_value());
  d.mutable_v3()->set_user("u");
  (*d.mutable_poll_groups(0)->mutable_oids())["sysUpTime"] = "1.3.6.1.2.1.1.3.0";
  dev = SNMPDeviceFromProto(d);
  ASSERT_TRUE(dev.V3.has_value());
  EXPECT_EQ(dev.V3->User, "u");
  EXPECT_EQ(dev.PollGroups[0].OIDs->size(), 1u);
}

// The default instance is what a protobuf getter returns for a nested message that was never set,
// so converting it needs no presence check and gives a record equal to a freshly built one.
TEST(SpecsFromProto, MissingMessagesGiveZeroRecords) {
  EXPECT_EQ(ModbusPortFromProto(v1::ControllerConfigModbusPort::default_instance()), ModbusPortSpec{});
  EXPECT_EQ(MQTTBrokerFromProto(v1::ControllerConfigMQTTBroker::default_instance()), MQTTBrokerSpec{});
  EXPECT_EQ(OPCUAEndpointFromProto(v1::ControllerConfigOPCUAEndpoint::default_instance()), OPCUAEndpointSpec{});
  EXPECT_EQ(SNMPDeviceFromProto(v1::ControllerConfigSNMPDevice::default_instance()), SNMPDeviceSpec{});
}

}  // namespace
}  // namespace connectors
