#include "internal/sqldb/driver.h"
#include "internal/sqldb/mysql.h"
#include "internal/sqldb/odbc.h"
#include "internal/sqldb/odbc_dsn.h"
#include "internal/sqldb/postgres.h"
#include "internal/sqldb/sqlite.h"

#include "base/text.h"

namespace sqldb {

base::Result<std::unique_ptr<Driver>> OpenDriver(std::string_view adapter, std::string_view dsn,
                                                 const OpenOptions& options) {
  if (adapter == "postgres") return OpenPostgres(dsn);
  if (adapter == "mysql") return OpenMySQL(dsn);
  if (adapter == "sqlite") return OpenSQLite(dsn, options.sqlite_confined);
  if (adapter == "mssql" || adapter == "oracle") {
    auto odbc = adapter == "mssql" ? SQLServerToODBC(dsn) : OracleToODBC(dsn);
    if (!odbc) return std::unexpected(odbc.error());
    return OpenODBC(*odbc);
  }
  return std::unexpected(base::Error("unknown driver " + base::Quote(adapter)));
}

}  // namespace sqldb
