// The data and time libraries as lists of bindings, one constructor per
// library, each list in the order the library registers its names.
#pragma once

#include <vector>

#include "lua/core/function.h"

namespace lua {

// json.encode, json.decode, json.null, json.isnull, json.array, json.object.
std::vector<Binding> JSONLibrary();
std::vector<Binding> Base64Library();  // base64.encode, base64.decode
std::vector<Binding> HexLibrary();     // hex.encode, hex.decode
// hash.crc32, hash.fnv1a, hash.sha1, hash.sha256, hash.hmac_sha256.
std::vector<Binding> HashLibrary();
// url.encode, url.decode, url.encode_query, url.decode_query.
std::vector<Binding> URLLibrary();
std::vector<Binding> CSVLibrary();  // csv.parse, csv.format
// decimal.new ... decimal.format, then the operator set of the type "Decimal".
std::vector<Binding> DecimalLibrary();
// time.fromepoch, time.new, time.parse, time.period and the Period units;
// Time and Period values carry their methods. There is no time.now.
std::vector<Binding> TimeLibrary();
std::vector<Binding> TemplateLibrary();  // template.render
std::vector<Binding> ValidateLibrary();  // validate.check, validate.is_valid
// uuid.parse, uuid.is_valid, uuid.version, uuid.nil_uuid (no generators).
std::vector<Binding> UUIDLibrary();

}  // namespace lua
