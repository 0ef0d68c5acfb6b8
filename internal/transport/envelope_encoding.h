// Writes the envelope of an outbound call or cast straight from the payload
// message: one allocation and one serialization of the payload, where the
// generated code would serialize the payload into a body string and then copy
// that string into the envelope's encoding. And reads the envelope of an
// answer where it lies, without building message objects for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "base/error.h"

namespace transport {

// The encoding of EdgeEnvelope{call: {id, body: payload's encoding}}, the same
// bytes the generated code writes. Fails with EnvelopeSizeError when it would
// be over limit bytes.
base::Result<std::string> EncodeCallEnvelope(uint64_t id, const google::protobuf::MessageLite& payload, size_t limit);

// The same for EdgeEnvelope{cast: {body: payload's encoding}}.
base::Result<std::string> EncodeCastEnvelope(const google::protobuf::MessageLite& payload, size_t limit);

// EdgeEnvelope{result: {id, body}} as an encoder writes it: each field once,
// in field order, nothing else. The body points into bytes.
struct ResultView {
  uint64_t id = 0;
  std::string_view body;
};

// The result in bytes when they are a result envelope in that form, which
// then decodes to the same id and body as the generated parser gives;
// nullopt for anything else, to be left to the generated parser.
std::optional<ResultView> ReadResultEnvelope(std::string_view bytes);

}  // namespace transport
