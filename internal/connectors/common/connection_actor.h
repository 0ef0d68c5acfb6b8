// The actor skeleton every field connection shares: one actor per
// connection, id "edgeApp.<kind>.<app id>.<name>", mailbox 256. Its start
// hook runs the connection's loop on a task of its own with a cancellable
// context; its stop hook cancels that context and waits for the loop at most
// 2 s. Readings reach the actor through DeliverReading (delivery.h) and the
// actor's handler turns each into one handler call of the app.
//
// Thread rules: StartConnectionActor and StopConnectionActor are called on
// the supervisor's task; the loop runs on its own thread and talks to the
// actor only by sending it messages.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"

namespace connectors {

inline constexpr int64_t kConnectionMailbox = 256;
inline constexpr std::chrono::seconds kLoopExitWait{2};

// "edgeApp." kind "." app id "." name; nothing is escaped.
std::string ConnectionActorID(std::string_view kind, std::string_view appID, std::string_view name);

struct ConnectionActorSpec {
  std::string actorID;
  // Texts of the kind: "modbus port" (for "create modbus port %q: %w") and
  // the log lines "<kind> port actor started" etc. are the caller's.
  std::string createWhat;
  std::string startedMsg;     // DEBUG when the hook has started the loop
  std::string stoppedMsg;     // DEBUG when the stop hook is done
  std::string lateLoopMsg;    // WARN when the loop outlives the wait
  base::LogAttrs startedAttrs;  // beside actor
  // The connection's loop: returns when ctx ends (or at once on failure).
  std::function<void(const base::Context& ctx)> loop;
  // One message of the actor; the state is never changed by a message.
  std::function<void(const dunmarrow::actor::Message& msg)> handle;
};

// Creates the actor; the connection is made later by its start hook.
// "create <what> %q: %w" with the actor id.
base::Status StartConnectionActor(dunmarrow::actor::Runtime& rt, ConnectionActorSpec spec, base::Logger logger);

// Stop then RemoveActor: "stop %q: %s" for any answer but "stopped" or
// "already_stopped", "remove %q: %w".
base::Status StopConnectionActor(dunmarrow::actor::Runtime& rt, const std::string& actorID);

// A loop's context ends with its actor's, so the end of the runtime ends
// every loop; their threads are detached, though. This waits until no loop
// runs any more, at most limit; false when some still do. Called once the
// runtime is gone, so that no loop is still at work while the process exits
// and its static objects are destroyed.
bool AwaitConnectionLoops(std::chrono::milliseconds limit);

}  // namespace connectors
