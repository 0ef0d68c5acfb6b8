// The data and time libraries as lists of bindings, one constructor per
// library, each list in the order the library registers its names.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lua/core/function.h"

namespace lua {

// The current time as milliseconds since the Unix epoch, read on the
// calling script's task with the run's context. The only source of the
// current time a script can reach.
using ClockSource = std::function<base::Result<int64_t>(const base::Context&)>;
// A random 64-bit word, read the same way.
using EntropySource = std::function<base::Result<uint64_t>(const base::Context&)>;

// Both sources optional: Entropy alone gives uuid.v4, both give uuid.v7.
struct UUIDOptions {
  EntropySource Entropy;
  ClockSource Clock;
};

// The named types JSONNull, JSONArray and JSONObject, then json.encode,
// json.decode, json.null, json.isnull, json.array, json.object.
std::vector<Binding> JSONLibrary();
std::vector<Binding> Base64Library();  // base64.encode, base64.decode
std::vector<Binding> HexLibrary();     // hex.encode, hex.decode
// hash.crc32, hash.fnv1a, hash.sha1, hash.sha256, hash.hmac_sha256.
std::vector<Binding> HashLibrary();
// url.encode, url.decode, url.encode_query, url.decode_query.
std::vector<Binding> URLLibrary();
std::vector<Binding> CSVLibrary();  // csv.parse, csv.format
// The named type Decimal, decimal.new ... decimal.format, then the operator
// set of the type "Decimal".
std::vector<Binding> DecimalLibrary();
// The named types Time and Period (records of their methods), time.fromepoch,
// time.new, time.parse, time.period and the Period units; Time and Period
// values carry their methods. time.now only with a clock; more than one
// clock, or an empty one, gives a nameless binding carrying the error.
std::vector<Binding> TimeLibrary(std::vector<ClockSource> clocks = {});
std::vector<Binding> TemplateLibrary();  // template.render
std::vector<Binding> ValidateLibrary();  // validate.check, validate.is_valid
// uuid.parse, uuid.is_valid, uuid.version, uuid.nil_uuid; then uuid.v4 when
// the options carry entropy and uuid.v7 when they carry a clock as well.
// More than one options value gives a nameless binding carrying the error.
std::vector<Binding> UUIDLibrary(std::vector<UUIDOptions> options = {});

}  // namespace lua
