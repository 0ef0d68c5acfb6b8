// Real database servers for tests and benchmarks, on 127.0.0.1 and random
// free ports, in throw-away folders: PostgreSQL 15 and MariaDB. Shared()
// starts one per process on first use and stops it (by its PID) at exit;
// Start() makes a private one, for tests that kill their server. Servers
// are children of the process and are killed with the thread that started
// them, so a crashed or killed test leaves none behind.
//
// Threads: call Shared(), StartSharedServers() and Start() from the
// thread that outlives the servers (the test's main thread).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "tests/support/free_port.h"

namespace sqldb::testpeers {

// Gives the port for each attempt at starting a server. Another process may
// take a free port before the server binds it; the start then tries again
// on the next port given.
using PortPicker = std::function<uint16_t()>;

class PostgresServer {
 public:
  static PostgresServer& Shared();
  static base::Result<std::unique_ptr<PostgresServer>> Start(const PortPicker& pick = testsupport::FreeTCPPort);
  ~PostgresServer();  // Stop()

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  static constexpr const char* kPassword = "pg-test-secret";
  // A libpq key=value string for user postgres with its password.
  std::string DSN(const std::string& database = "postgres") const;
  // Runs SQL as postgres through psql; the output with -At (unaligned,
  // tuples only).
  base::Result<std::string> Psql(const std::string& sql) const;
  // Stops the server: fast shutdown, waited for.
  void Stop();
  // Kills the server outright (SIGKILL to the postmaster and its children).
  void Kill();

 private:
  friend void StartSharedServers();
  PostgresServer() = default;
  // The folder and its initial database; Launch starts the server on it.
  static base::Result<std::unique_ptr<PostgresServer>> Prepare();
  base::Status Launch(const PortPicker& pick);
  base::Status LaunchOnce();
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class MariaDBServer {
 public:
  static MariaDBServer& Shared();
  static base::Result<std::unique_ptr<MariaDBServer>> Start(const PortPicker& pick = testsupport::FreeTCPPort);
  ~MariaDBServer();  // Stop()

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The driver's own form for root over TCP (empty password).
  std::string DSN(const std::string& database = "") const;
  // Runs SQL as root through the mariadb client; tab-separated output
  // without column names.
  base::Result<std::string> Client(const std::string& sql) const;
  void Stop();
  void Kill();

 private:
  friend void StartSharedServers();
  MariaDBServer() = default;
  // The folder and its initial database; Launch starts the server on it.
  static base::Result<std::unique_ptr<MariaDBServer>> Prepare();
  base::Status Launch(const PortPicker& pick);
  base::Status LaunchOnce();
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Starts both shared servers side by side, for binaries that use both:
// their set-up is mostly waiting, so this halves it.
void StartSharedServers();

}  // namespace sqldb::testpeers
