// How readings of a field connection travel: from the reading task to the
// connection's actor without ever blocking (DeliverReading), from the actor
// to one handler call of the app (InvokeWithEvent), and how a connection
// failure reaches the platform's log stream (EmitConnectionError).
//
// Thread rules: all three are free functions safe to call from any task.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/connectors/common/invoker.h"
#include "lua/embed/host_value.h"

namespace connectors {

// What a connection's actor needs of the edge-app runtime; either may be
// null (then no handler runs, or no record goes to the platform).
struct ConnectionHost {
  std::shared_ptr<Invoker> invoker;
  std::shared_ptr<LogEmitter> emitter;
};

// Sends the reading to the actor with the non-blocking send; any answer but
// "accepted" drops it with WARN dropMsg, the attributes given plus result.
// True when accepted.
bool DeliverReading(dunmarrow::actor::Runtime& rt, const std::string& actorID, dunmarrow::actor::Payload reading,
                    const base::Logger& logger, std::string_view dropMsg, base::LogAttrs attrs);

// Encodes the event as JSON and runs handler of the app with it as params.
// An event that cannot be encoded (a NaN or infinite number) runs nothing.
// Failures are WARN failMsg with the attributes given plus error; nothing is
// retried.
void InvokeWithEvent(const ConnectionHost& host, const std::string& appID, const std::string& handler,
                     const lua::HostMap& event, const base::Logger& logger, std::string_view failMsg,
                     base::LogAttrs attrs);

// The cloud error record: level "error", the message, and the attributes
// <nameKey> (the connection's name) and error.
void EmitConnectionError(const ConnectionHost& host, const std::string& appID, const std::string& message,
                         const std::string& nameKey, const std::string& name, const std::string& error);

// A time as events carry it: RFC 3339 in UTC, up to nine fraction digits.
std::string EventTime(std::chrono::system_clock::time_point t);

// The error mapping of the connections' script functions: the end of a
// context stays as it is (it ends the run); any other error becomes a soft
// error (false and the message for the script).
base::Error Soft(const base::Error& err);

}  // namespace connectors
