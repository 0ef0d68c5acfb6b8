// A thin layer over SQLite's C interface: one connection with its prepared
// statements kept for reuse, and errors as values carrying SQLite's own
// message ("database is locked", "file is not a database", ...).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace outbox {

// The SQLite result code behind an error, for callers that must tell a
// locked database from a full disk.
struct SQLiteCode : base::ErrorDetail {
  explicit SQLiteCode(int c) : code(c) {}
  int code;  // extended result code
};

class Statement;

class Connection {
 public:
  // Opens (creating when missing) the database file in write-ahead-log mode
  // with the given busy time-out. A file that is not a database fails here.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without results.
  base::Status Exec(const char* sql);
  // A statement prepared once per connection; sql must be a literal, its
  // address is the cache key.
  base::Result<Statement> Prepare(const char* sql);
  // The connection's last error as a value.
  base::Error LastError() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// One use of a cached statement; resets it and clears its bindings when it
// goes, so the next user starts clean.
class Statement {
 public:
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters count from 1. Text and blobs are copied by SQLite.
  void BindText(int i, std::string_view v);
  void BindBlob(int i, std::string_view v);
  void BindInt(int i, int64_t v);

  // true: a row is ready; false: done.
  base::Result<bool> Step();
  // Steps to the end, for statements without rows.
  base::Status Run();

  // Columns count from 0.
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string Blob(int col) const;
  bool IsNull(int col) const;

 private:
  Connection* conn_;
  sqlite3_stmt* stmt_;
};

}  // namespace outbox
