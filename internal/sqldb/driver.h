// What one database driver gives the SQL access layer: a Driver made from a
// connection string (checked, never connected), Connections it dials, and
// the Cursor of one statement. The handle (db.h) pools the connections and
// ties cancellation to the caller's Context; drivers see neither.
//
// Threads: a Connection and its Cursor are used by one thread at a time,
// except Interrupt and Abort, which the cancelling thread calls while the
// statement runs. A Cursor keeps its Connection busy until it is destroyed.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/sqldb/value.h"

namespace sqldb {

class Cursor {
 public:
  virtual ~Cursor() = default;
  // The result's column names in the result's order; empty for a statement
  // without a result set.
  virtual const std::vector<std::string>& Columns() const = 0;
  // Reads the next row into row (one value per column): true when there was
  // one, false at the end. An error ends the iteration.
  virtual base::Result<bool> Next(std::vector<Value>& row) = 0;
  // The same with the values borrowed from the driver (see ValueRef), valid
  // until the next call or the cursor's end. Drivers that can hand out their
  // own buffers override it; the default copies through Next.
  virtual base::Result<bool> NextRef(std::vector<ValueRef>& row);

 protected:
  // Fills row with owned copies of refs; for drivers whose Next is NextRef.
  static void CopyRow(const std::vector<ValueRef>& refs, std::vector<Value>& row);

 private:
  std::vector<Value> owned_;  // the default NextRef's row
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Runs one statement with positional arguments in the driver's own
  // placeholder syntax. The cursor borrows the connection until destroyed.
  virtual base::Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Value> args) = 0;
  // Asks the server to stop the statement now running (PQcancel, KILL QUERY,
  // SQLCancel, sqlite3_interrupt). May block briefly on the network.
  virtual void Interrupt() = 0;
  // The last resort when the server does not answer the interrupt: makes
  // the running call return at once by breaking the connection.
  virtual void Abort() = 0;
  // True when the connection can no longer be used and must be closed
  // rather than pooled.
  virtual bool Broken() const = 0;
  // A cheap check, without a round trip, that a pooled connection is still
  // open: false when the server has closed it meanwhile (a restart, an idle
  // time-out, a terminated session).
  virtual bool Alive() { return true; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Dials one connection. ctx bounds the dial.
  virtual base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) = 0;
};

// How a handle is opened beyond its connection string.
struct OpenOptions {
  // SQLite only: the connection reaches no file but its own. ATTACH (and
  // with it VACUUM INTO) is refused and extensions cannot be loaded; for
  // callers that check the connection string's file and nothing else.
  bool sqlite_confined = false;
  bool operator==(const OpenOptions&) const = default;
};

// The driver for an adapter name ("postgres", "mysql", "sqlite", "mssql",
// "oracle") and a connection string; fails when the string is malformed for
// that driver or the adapter is unknown. Nothing is dialled.
base::Result<std::unique_ptr<Driver>> OpenDriver(std::string_view adapter, std::string_view dsn,
                                                 const OpenOptions& options = {});

}  // namespace sqldb
