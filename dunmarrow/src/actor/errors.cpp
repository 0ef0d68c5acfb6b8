/*
 * Defines the actor runtime's error values through one macro, so that each accessor differs from
 * the others only in its name and its text.
 */
#include "dunmarrow/src/actor/errors.h"

namespace dunmarrow::actor {

// The error is built on the accessor's first call, and C++ runs that initialisation once even when
// threads race for it. An accessor can therefore also be used from another file's static
// initialiser, whatever order the files are initialised in.
#define DUNMARROW_SENTINEL(fn, text) \
  const base::Error& fn() {         \
    static const base::Error e(text); \
    return e;                       \
  }
// A new entry needs its declaration in the header too, with the same name; the text is what
// callers see in front of any detail added by wrapping.
DUNMARROW_SENTINEL(ErrCronInvalidSchedule, "cron_invalid_schedule")
DUNMARROW_SENTINEL(ErrCronInvalidCommand, "cron_invalid_command")
DUNMARROW_SENTINEL(ErrCronRefNotFound, "cron_ref_not_found")
DUNMARROW_SENTINEL(ErrDuplicateActorID, "duplicate_actor_id")
DUNMARROW_SENTINEL(ErrActorNotFound, "actor_not_found")
DUNMARROW_SENTINEL(ErrActorStillRunning, "actor_still_running")
DUNMARROW_SENTINEL(ErrStateMutationForbidden, "state_mutation_forbidden")
DUNMARROW_SENTINEL(ErrRegistryNameInvalid, "registry_name_invalid")
DUNMARROW_SENTINEL(ErrRegistryDuplicateName, "registry_duplicate_name")
DUNMARROW_SENTINEL(ErrRegistryNameNotFound, "registry_name_not_found")
DUNMARROW_SENTINEL(ErrLifecycleStartFailed, "lifecycle_start_failed")
DUNMARROW_SENTINEL(ErrNonPIDCrossActorRejected, "non_pid_cross_actor_rejected")
DUNMARROW_SENTINEL(ErrGatewayRouteFailed, "gateway_route_failed")
DUNMARROW_SENTINEL(ErrAskTimeout, "ask_timeout")
DUNMARROW_SENTINEL(ErrAskCanceled, "ask_canceled")
DUNMARROW_SENTINEL(ErrAskInvalidTimeout, "ask_invalid_timeout")
DUNMARROW_SENTINEL(ErrAskReplyTargetInvalid, "ask_reply_target_invalid")
DUNMARROW_SENTINEL(ErrBatchConfigInvalid, "batch_config_invalid")
DUNMARROW_SENTINEL(ErrPubSubInvalidCommand, "pubsub_invalid_command")
DUNMARROW_SENTINEL(ErrPubSubInvalidPattern, "pubsub_invalid_pattern")
DUNMARROW_SENTINEL(ErrPubSubInvalidTopic, "pubsub_invalid_topic")

#undef DUNMARROW_SENTINEL

}  // namespace dunmarrow::actor
