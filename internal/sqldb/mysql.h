// The MySQL and MariaDB driver over libmariadb. The connection string is
// the driver's own form (mysql_dsn.h). Placeholders: ?. A statement without
// arguments goes over the text protocol, one with arguments is prepared on
// the server, so arguments are never spliced into the SQL text.
//
// Values by column type: the integer types as integers (unsigned BIGINT
// values above 2^63-1 as text), FLOAT and DOUBLE as floats, DATE, DATETIME
// and TIMESTAMP as timestamps read as UTC, binary strings and BLOBs as
// bytes, everything else (DECIMAL, TIME, text, JSON, ...) as text.
#pragma once

#include <memory>
#include <string_view>

#include "internal/sqldb/driver.h"

namespace sqldb {

base::Result<std::unique_ptr<Driver>> OpenMySQL(std::string_view dsn);

}  // namespace sqldb
