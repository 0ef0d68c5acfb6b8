// The actor runtime's error values. Each is a sentinel whose text is its own
// name; operations that add a name or value wrap it ("%w: %s"), so callers
// test with err.Is(ErrActorNotFound()) rather than by text.
#pragma once

#include "base/error.h"

namespace dunmarrow::actor {

const base::Error& ErrCronInvalidSchedule();     // "cron_invalid_schedule"
const base::Error& ErrCronInvalidCommand();      // "cron_invalid_command"
const base::Error& ErrCronRefNotFound();         // "cron_ref_not_found"
const base::Error& ErrDuplicateActorID();        // "duplicate_actor_id"
const base::Error& ErrActorNotFound();           // "actor_not_found"
const base::Error& ErrActorStillRunning();       // "actor_still_running"
const base::Error& ErrStateMutationForbidden();  // "state_mutation_forbidden"
const base::Error& ErrRegistryNameInvalid();     // "registry_name_invalid"
const base::Error& ErrRegistryDuplicateName();   // "registry_duplicate_name"
const base::Error& ErrRegistryNameNotFound();    // "registry_name_not_found"
const base::Error& ErrLifecycleStartFailed();    // "lifecycle_start_failed"
const base::Error& ErrNonPIDCrossActorRejected();  // "non_pid_cross_actor_rejected"
const base::Error& ErrGatewayRouteFailed();      // "gateway_route_failed"
const base::Error& ErrAskTimeout();              // "ask_timeout"
const base::Error& ErrAskCanceled();             // "ask_canceled"
const base::Error& ErrAskInvalidTimeout();       // "ask_invalid_timeout"
const base::Error& ErrAskReplyTargetInvalid();   // "ask_reply_target_invalid"
const base::Error& ErrBatchConfigInvalid();      // "batch_config_invalid"
const base::Error& ErrPubSubInvalidCommand();    // "pubsub_invalid_command"
const base::Error& ErrPubSubInvalidPattern();    // "pubsub_invalid_pattern"
const base::Error& ErrPubSubInvalidTopic();      // "pubsub_invalid_topic"

}  // namespace dunmarrow::actor
