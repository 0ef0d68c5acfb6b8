// Writes the envelope of an outbound call or cast straight from the payload
// message: one allocation and one serialization of the payload, where the
// generated code would serialize the payload into a body string and then copy
// that string into the envelope's encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

#include "base/error.h"

namespace transport {

// The encoding of EdgeEnvelope{call: {id, body: payload's encoding}}, the same
// bytes the generated code writes. Fails with EnvelopeSizeError when it would
// be over limit bytes.
base::Result<std::string> EncodeCallEnvelope(uint64_t id, const google::protobuf::MessageLite& payload, size_t limit);

// The same for EdgeEnvelope{cast: {body: payload's encoding}}.
base::Result<std::string> EncodeCastEnvelope(const google::protobuf::MessageLite& payload, size_t limit);

}  // namespace transport
