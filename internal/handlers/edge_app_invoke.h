// The edge-app invoke call: the platform runs one exported function of an
// edge app. Its params arrive as a protobuf Struct and go to the app as JSON
// text; the function's result comes back as a Struct, wrapped as
// {"value": v} when it is not a map.
//
// Thread rules: the handler holds no state of its own; it may run on any
// number of call tasks at once when the invoker allows it.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/struct.pb.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/handlers/dispatcher.h"
#include "lua/embed/host_value.h"

namespace handlers {

// What the invoke handler needs of the edge-app runtime.
class EdgeAppInvoker {
 public:
  virtual ~EdgeAppInvoker() = default;
  // Runs function of app app_id; params_json is a JSON object, or empty for
  // no parameters.
  virtual base::Result<lua::HostValue> InvokeMessage(const base::Context& ctx, const std::string& app_id,
                                                     const std::string& function, const std::string& params_json) = 0;
};

EdgeAppInvokeHandler NewEdgeAppInvokeHandler(std::shared_ptr<EdgeAppInvoker> invoker, base::Logger log);

// params as one JSON object: keys sorted, numbers as Go writes a float64,
// "<", ">" and "&" escaped. Fails on a NaN or infinite number.
base::Result<std::string> StructToJSON(const google::protobuf::Struct& params);

// The response value of a function result: nullopt for null, the map itself
// for a map, {"value": v} for anything else. Fails on a resource, a
// callback or a string that is not valid UTF-8.
base::Result<std::optional<google::protobuf::Struct>> ResultToStruct(const lua::HostValue& result);

}  // namespace handlers
