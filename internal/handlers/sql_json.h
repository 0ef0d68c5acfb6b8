// The JSON form of an SQL answer that post-processing scripts read and
// write: {"columns": [...], "rows": [{column: value}, ...], "rowCount": n,
// "executionMs": n}, and the way back from whatever text a script left.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tarnwick/trellan/v1/types.pb.h"

namespace handlers {

// The answer as JSON text: members in the order above, the keys of each row
// object sorted, a later column of a repeated name replacing the earlier.
// Fails only for a float that JSON cannot hold (NaN, infinities).
base::Result<std::string> SQLResponseToJSON(const tarnwick::trellan::v1::DeviceSQLResponse& resp);

// Reads the text back into an answer: "columns" as given, one row per
// object of "rows" with a value per column in that order (a missing member
// is null, every number a double, an array or object its text form);
// "rowCount" and "executionMs" are checked for type and otherwise ignored.
// Fails for text that is not JSON or members of the wrong type.
base::Result<tarnwick::trellan::v1::DeviceSQLResponse> SQLResponseFromJSON(std::string_view json);

}  // namespace handlers
