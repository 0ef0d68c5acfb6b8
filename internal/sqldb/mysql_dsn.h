// The MySQL driver's own connection-string form:
//   [user[:password]@][network[(address)]]/database[?name=value&...]
// network is "tcp" (address host or host:port, port 3306 by default;
// 127.0.0.1:3306 when no address is given) or "unix" (address a socket
// path). Parameters the driver reads: charset, timeout (a duration such as
// "5s" or "500ms"), tls ("true", "skip-verify", "preferred", "false");
// others are accepted and ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sqldb {

struct MySQLConfig {
  std::string user;
  std::optional<std::string> password;
  std::string network = "tcp";
  std::string address;  // host:port, or a socket path for "unix"
  std::string database;
  std::map<std::string, std::string> params;
};

base::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn);
// The form ParseMySQLDSN reads; parameters in name order.
std::string FormatMySQLDSN(const MySQLConfig& cfg);

}  // namespace sqldb
