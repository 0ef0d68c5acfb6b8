#include "internal/sqldb/odbc_dsn.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace sqldb {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Splits "k=v;k={v;w};..." into lower-case keys and values; braced and
// double-quoted values may hold ';'.
bool SplitPairs(std::string_view s, std::vector<std::pair<std::string, std::string>>& out) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) {
      if (!Trim(s.substr(i)).empty()) return false;
      break;
    }
    std::string key = Lower(Trim(s.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < s.size() && s[j] == ' ') ++j;
    std::string value;
    if (j < s.size() && (s[j] == '{' || s[j] == '"')) {
      const char close = s[j] == '{' ? '}' : '"';
      ++j;
      while (true) {
        if (j >= s.size()) return false;
        if (s[j] == close) {
          if (j + 1 < s.size() && s[j + 1] == close) {
            value += close;
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value += s[j++];
      }
      const size_t semi = s.find(';', j);
      if (!Trim(s.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)).empty()) return false;
      i = semi == std::string_view::npos ? s.size() : semi + 1;
    } else {
      const size_t semi = s.find(';', j);
      value = Trim(s.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j));
      i = semi == std::string_view::npos ? s.size() : semi + 1;
    }
    if (key.empty()) return false;
    out.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

bool IsODBCString(std::string_view dsn) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (dsn.find("://") != std::string_view::npos || !SplitPairs(dsn, pairs)) return false;
  return std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "driver" || p.first == "dsn"; });
}

struct Parts {
  std::string user, password, host, port, path;
  std::map<std::string, std::string> query;  // keys lower-cased
};

base::Result<Parts> ParseURL(std::string_view dsn) {
  auto u = boost::urls::parse_uri(dsn);
  if (!u) return std::unexpected(base::Error("invalid URL: " + u.error().message()));
  Parts p;
  p.user = u->user();
  p.password = u->password();
  p.host = u->host();
  p.port = u->port();
  p.path = u->path();
  for (auto param : u->params()) p.query[Lower(param.key)] = param.value;
  if (p.host.empty()) return std::unexpected(base::Error("invalid URL: no host"));
  return p;
}

}  // namespace

void AppendODBCAttribute(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  const bool brace = value.find_first_of(";{}=") != std::string_view::npos ||
                     (!value.empty() && (std::isspace(static_cast<unsigned char>(value.front())) ||
                                         std::isspace(static_cast<unsigned char>(value.back()))));
  if (!brace) {
    out += value;
  } else {
    out += '{';
    for (char c : value) {
      out += c;
      if (c == '}') out += '}';
    }
    out += '}';
  }
  out += ';';
}

base::Result<std::string> SQLServerToODBC(std::string_view dsn) {
  if (IsODBCString(dsn)) return std::string(dsn);
  std::string host, port, instance, database, user, password, encrypt;
  if (dsn.starts_with("sqlserver://")) {
    auto p = ParseURL(dsn);
    if (!p) return std::unexpected(p.error());
    host = p->host;
    port = p->port;
    if (p->path.size() > 1) instance = p->path.substr(1);
    user = p->user;
    password = p->password;
    if (auto it = p->query.find("database"); it != p->query.end()) database = it->second;
    if (auto it = p->query.find("encrypt"); it != p->query.end()) encrypt = Lower(it->second);
  } else {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!SplitPairs(dsn, pairs) || pairs.empty()) {
      return std::unexpected(base::Error("mssql: connection string is neither a sqlserver:// URL nor key=value pairs"));
    }
    for (auto& [k, v] : pairs) {
      if (k == "server" || k == "data source" || k == "address" || k == "addr") {
        std::string_view s = v;
        if (s.starts_with("tcp:")) s.remove_prefix(4);
        const size_t comma = s.find(',');
        if (comma != std::string_view::npos) {
          port = Trim(s.substr(comma + 1));
          s = s.substr(0, comma);
        }
        if (const size_t bs = s.find('\\'); bs != std::string_view::npos) {
          instance = std::string(s.substr(bs + 1));
          s = s.substr(0, bs);
        }
        host = std::string(s);
      } else if (k == "port") {
        port = v;
      } else if (k == "user id" || k == "uid" || k == "user") {
        user = v;
      } else if (k == "password" || k == "pwd") {
        password = v;
      } else if (k == "database" || k == "initial catalog") {
        database = v;
      } else if (k == "encrypt") {
        encrypt = Lower(v);
      }
    }
    if (host.empty()) return std::unexpected(base::Error("mssql: connection string names no server"));
  }
  std::string out;
  AppendODBCAttribute(out, "Driver", "FreeTDS");
  AppendODBCAttribute(out, "Server", instance.empty() ? host : host + "\\" + instance);
  if (!port.empty()) AppendODBCAttribute(out, "Port", port);
  if (!database.empty()) AppendODBCAttribute(out, "Database", database);
  if (!user.empty()) AppendODBCAttribute(out, "UID", user);
  if (!password.empty()) AppendODBCAttribute(out, "PWD", password);
  AppendODBCAttribute(out, "TDS_Version", "7.4");
  AppendODBCAttribute(out, "ClientCharset", "UTF-8");
  if (encrypt == "true" || encrypt == "strict") AppendODBCAttribute(out, "Encryption", "require");
  else if (encrypt == "disable") AppendODBCAttribute(out, "Encryption", "off");
  return out;
}

base::Result<std::string> OracleToODBC(std::string_view dsn) {
  if (IsODBCString(dsn)) return std::string(dsn);
  std::string user, password, connect;
  if (dsn.starts_with("oracle://")) {
    auto p = ParseURL(dsn);
    if (!p) return std::unexpected(p.error());
    user = p->user;
    password = p->password;
    connect = p->host + (p->port.empty() ? "" : ":" + p->port) + p->path;
  } else {
    // user/password@host[:port]/service; the last '@' ends the password.
    const size_t at = dsn.rfind('@');
    if (at == std::string_view::npos) {
      return std::unexpected(base::Error("oracle: connection string is neither an oracle:// URL nor user/password@host/service"));
    }
    std::string_view cred = dsn.substr(0, at);
    const size_t slash = cred.find('/');
    user = std::string(cred.substr(0, slash));
    if (slash != std::string_view::npos) password = std::string(cred.substr(slash + 1));
    connect = std::string(dsn.substr(at + 1));
    if (connect.empty()) return std::unexpected(base::Error("oracle: connection string names no host"));
  }
  std::string out;
  AppendODBCAttribute(out, "Driver", "Oracle");
  AppendODBCAttribute(out, "DBQ", connect);
  if (!user.empty()) AppendODBCAttribute(out, "UID", user);
  if (!password.empty()) AppendODBCAttribute(out, "PWD", password);
  return out;
}

}  // namespace sqldb
