/*
 * Gives scripts the function trellan.mqtt.publish, which sends through a client the app has
 * registered. It checks the names, finds the client by app id and broker, reads the options and
 * then waits for Client::Publish. Problems on the way, including a failed publish, come back as
 * soft errors.
 */
#include "internal/connectors/mqtt/script.h"

#include "internal/connectors/common/delivery.h"
#include "lua/embed/host_call.h"

namespace mqtt {

using lua::HostValue;
using Unit = std::monostate;

namespace {

constexpr std::chrono::seconds kPublishWait{5};

base::Error SoftText(std::string text) { return lua::MakeSoftError(std::move(text)); }

struct PublishOptions {
  int64_t QoS = 1;
  bool Retain = false;
};

// The options table: nil, or {qos = integer or nil, retain = boolean or nil}.
base::Result<PublishOptions> ReadOptions(const HostValue& v) {
  PublishOptions o;
  if (v.IsNull()) return o;
  if (!v.IsMap()) return std::unexpected(SoftText("options must be a table"));
  const auto& m = v.AsMap();
  if (auto it = m.find("qos"); it != m.end() && !it->second.IsNull()) {
    if (!it->second.IsInteger()) return std::unexpected(SoftText("options.qos must be an integer"));
    o.QoS = it->second.AsInteger();
  }
  if (auto it = m.find("retain"); it != m.end() && !it->second.IsNull()) {
    if (!it->second.IsBoolean()) return std::unexpected(SoftText("options.retain must be a boolean"));
    o.Retain = it->second.AsBoolean();
  }
  return o;
}

}  // namespace

std::vector<lua::Binding> MQTTBindings(std::shared_ptr<MQTTClientRegistry> registry, std::string appID) {
  using lua::Scalar;
  std::vector<lua::Binding> out;
  out.push_back(lua::Async(lua::Function4With<std::string, std::string, std::string, HostValue, Unit>(
      "trellan.mqtt.publish", Scalar<std::string>(), Scalar<std::string>(), Scalar<std::string>(), lua::Dynamic(),
      lua::Nil(),
      [registry, appID](const base::Context& ctx, std::string broker, std::string topic, std::string payload,
                        HostValue options) -> base::Result<Unit> {
        if (broker.empty()) return std::unexpected(SoftText("broker name is required"));
        if (topic.empty()) return std::unexpected(SoftText("topic is required"));
        if (!registry) return std::unexpected(SoftText("mqtt registry not configured"));
        auto client = registry->Get(appID, broker);
        if (!client) return std::unexpected(SoftText("unknown broker: " + broker));
        auto o = ReadOptions(options);
        if (!o) return std::unexpected(o.error());
        // Checked as a 64-bit value before the cast to int, since 4294967297 would otherwise turn
        // into 1.
        if (o->QoS < 0 || o->QoS > 2) return std::unexpected(SoftText(fmt::format("qos must be 0, 1, or 2 (got {})", o->QoS)));
        // Limits the wait for the broker's acknowledgement to 5 s, or less if the caller's context
        // ends first.
        auto [pctx, cancel] = base::WithTimeout(ctx, kPublishWait);
        auto st = (*client)->Publish(pctx, topic, payload, static_cast<int>(o->QoS), o->Retain);
        cancel();
        if (!st) return std::unexpected(connectors::Soft(st.error()));
        return Unit{};
      })));
  return out;
}

}  // namespace mqtt
