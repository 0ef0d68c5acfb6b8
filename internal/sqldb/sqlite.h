// The SQLite driver: the connection string is a file path or a "file:" URI
// (SQLite's own URI parameters apply: mode=ro, mode=memory, cache=shared).
// A missing file is created on the first connection. Placeholders: ?, ?N,
// :name, @name, $name, bound by position.
//
// Values: INTEGER as integers (as booleans in BOOLEAN columns), REAL as
// floats, BLOB as bytes, TEXT as text, and TEXT in DATE, DATETIME and
// TIMESTAMP columns as timestamps when it reads as one.
#pragma once

#include <memory>
#include <string_view>

#include "internal/sqldb/driver.h"

namespace sqldb {

// confined: every connection refuses ATTACH (VACUUM INTO included) and
// extension loading, so it reaches no file but the one dsn names.
base::Result<std::unique_ptr<Driver>> OpenSQLite(std::string_view dsn, bool confined = false);

}  // namespace sqldb
