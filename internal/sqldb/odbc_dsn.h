// Connection strings of the two adapters that reach their databases through
// ODBC, translated into ODBC connection strings. A string that already is
// one (it names a Driver or a DSN) passes unchanged, whatever driver it
// names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sqldb {

// SQL Server through FreeTDS. Reads the URL form
//   sqlserver://user:password@host[:port][/instance]?database=db&encrypt=...
// and the key=value form "server=host[,port];user id=...;password=...;
// database=...". The result names the "FreeTDS" driver and TDS 7.4.
base::Result<std::string> SQLServerToODBC(std::string_view dsn);

// Oracle through an ODBC driver the user installs and registers as
// "Oracle". Reads oracle://user:password@host[:port]/service and the
// EZConnect form user/password@host[:port]/service.
base::Result<std::string> OracleToODBC(std::string_view dsn);

// Appends "key=value;" with the value braced when ODBC needs it.
void AppendODBCAttribute(std::string& out, std::string_view key, std::string_view value);

}  // namespace sqldb
