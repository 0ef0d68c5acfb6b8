// The ODBC driver over unixODBC, for SQL Server (FreeTDS) and Oracle; the
// connection string is an ODBC one (odbc_dsn.h translates the adapters'
// own forms). Placeholders: ?. Text crosses as UTF-16 (the wide calls), so
// no locale is involved.
//
// Values by column type: BIT as booleans; TINYINT to BIGINT as integers;
// REAL, FLOAT and DOUBLE as floats; DATE and TIMESTAMP as timestamps read
// as UTC; BINARY and VARBINARY as bytes; everything else as text.
#pragma once

#include <memory>
#include <string_view>

#include "internal/sqldb/driver.h"

namespace sqldb {

// The connection string is kept as given; nothing is loaded until the
// first connection, so a missing driver shows up as that dial's error.
base::Result<std::unique_ptr<Driver>> OpenODBC(std::string_view connection_string);

}  // namespace sqldb
