// One OPC UA endpoint of an edge app as a connection actor. Its loop
// connects (again every interval while that fails), registers the client
// for the app's scripts, subscribes to the declared nodes and hands every
// data change to the actor, which calls the node's handler with
// {nodeId, value, sourceTimestamp, serverTimestamp, status, endpoint}.
// A broken connection is repaired by the client itself with the
// subscription; the loop starts a new client only when a step fails or the
// subscription's queue closes.
//
// Thread rules: StartOPCUAEndpoint and StopOPCUAEndpoint run on the
// supervisor's task; the loop runs on its own task and only sends messages
// to the actor; handlers run on the actor's task, one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/connectors/common/delivery.h"
#include "internal/connectors/common/registry.h"
#include "internal/connectors/common/specs.h"
#include "internal/opcua/client.h"

namespace opcuaconn {

// What the script functions need of a connected client.
class OPCUAClient {
 public:
  virtual ~OPCUAClient() = default;
  virtual base::Result<opcua::CallMethodResult> Call(const base::Context& ctx, const opcua::CallMethodRequest& req) = 0;
  virtual base::Result<opcua::WriteResponse> Write(const base::Context& ctx, const opcua::WriteRequest& req) = 0;
};
using OPCUAClientRegistry = connectors::ClientRegistry<std::shared_ptr<OPCUAClient>>;

// "edgeApp.opcua.<app id>.<endpoint>".
std::string OPCUAActorID(const std::string& appID, const std::string& endpoint);

// The message from the loop to the endpoint's actor.
struct OPCUANotification {
  std::string NodeID;
  std::string Handler;
  std::optional<opcua::Variant> Value;
  std::optional<opcua::DateTime> SourceTimestamp;
  std::optional<opcua::DateTime> ServerTimestamp;
  uint32_t Status = 0;
};

// When a connection failure goes to the platform's log: the first of a
// streak, a failure whose text differs from the last one sent, and
// otherwise at most one every `every`; a successful connection ends the
// streak. The local warning is logged on every attempt regardless.
class CloudFailureThrottle {
 public:
  explicit CloudFailureThrottle(std::chrono::steady_clock::duration every = std::chrono::minutes(10)) : every_(every) {}
  bool ShouldSend(const std::string& text, std::chrono::steady_clock::time_point now);
  void Connected() { last_.reset(); }

 private:
  std::chrono::steady_clock::duration every_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_;
};

struct OPCUAEndpointDeps {
  connectors::ConnectionHost host;
  std::shared_ptr<OPCUAClientRegistry> registry;  // may be null
};

// "startOPCUAEndpoint: name is required", "create opcua endpoint %q: %w".
base::Status StartOPCUAEndpoint(dunmarrow::actor::Runtime& rt, OPCUAEndpointDeps deps, const std::string& appID,
                                base::Logger logger, const connectors::OPCUAEndpointSpec& spec);
base::Status StopOPCUAEndpoint(dunmarrow::actor::Runtime& rt, const std::string& appID, const std::string& endpoint);

}  // namespace opcuaconn
