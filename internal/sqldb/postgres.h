// The PostgreSQL driver over libpq. The connection string is libpq's own:
// a postgres:// or postgresql:// URI or "key=value" pairs. Placeholders:
// $1, $2, ... (a statement without arguments may hold several commands).
//
// Values by column type: int2, int4, int8 and oid as integers; float4 and
// float8 as floats; bool as booleans; bytea as bytes; timestamp, timestamptz
// and date as timestamps; everything else (numeric, text, json, uuid, ...)
// as the server's text.
#pragma once

#include <memory>
#include <string_view>

#include "internal/sqldb/driver.h"

namespace sqldb {

base::Result<std::unique_ptr<Driver>> OpenPostgres(std::string_view dsn);

}  // namespace sqldb
