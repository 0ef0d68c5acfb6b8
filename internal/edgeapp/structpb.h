// Protocol Buffers Struct values to and from host values: numbers are
// 64-bit floats, strings must be valid UTF-8, maps and lists nest.
#pragma once

#include <google/protobuf/struct.pb.h>

#include "base/error.h"
#include "lua/embed/host_value.h"

namespace edgeapp {

lua::HostValue FromProtoValue(const google::protobuf::Value& v);
lua::HostMap FromProtoStruct(const google::protobuf::Struct& s);

// Integers become numbers (beyond 2^53 they lose precision). Fails with
// "invalid UTF-8 in string: %q" or "invalid type: %T" (resources, callbacks).
base::Result<google::protobuf::Value> ToProtoValue(const lua::HostValue& v);
base::Result<google::protobuf::Struct> ToProtoStruct(const lua::HostMap& m);

}  // namespace edgeapp
