// The check the link makes before it answers a call: every string field of
// a response must hold valid UTF-8. C++ protobuf serialises a broken string
// without complaint, and the platform then cannot decode the answer at all.
#pragma once

#include <google/protobuf/message.h>

namespace transport {

// True when every string field (not bytes) of m and of the messages inside
// it, map keys and values included, is valid UTF-8.
bool StringFieldsAreUTF8(const google::protobuf::Message& m);

}  // namespace transport
