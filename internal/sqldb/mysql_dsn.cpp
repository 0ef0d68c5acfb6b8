/*
 * Converts between the connection string and MySQLConfig in both directions. Parsing cuts the
 * string at its last '/', reads credentials, network and address from the left part, and the
 * database and parameters from the right. Only the database name and parameter values are
 * percent-encoded; the other parts are read and written as they stand.
 */
#include "internal/sqldb/mysql_dsn.h"

#include <cctype>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/text.h"

namespace sqldb {

namespace {

// Gives nullopt for a malformed escape such as "%zz"; "a%2Fb" becomes "a/b".
std::optional<std::string> PercentDecode(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (pct.has_error()) return std::nullopt;
  return std::string(pct->decode());
}

}  // namespace

base::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
  // The last slash, because a socket path has slashes of its own: "unix(/tmp/a.sock)/shop" splits
  // before "shop".
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(base::Error("invalid DSN: missing the slash separating the database name"));
  }
  MySQLConfig cfg;
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);

  // user[:password]@ — the last '@' ends it, so passwords may hold '@'.
  if (const size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    head = head.substr(at + 1);
    // The first colon ends the user name, so a password may contain colons. "u:@" sets an empty
    // password, while "u@" leaves it unset.
    if (const size_t colon = cred.find(':'); colon != std::string_view::npos) {
      cfg.user = std::string(cred.substr(0, colon));
      cfg.password = std::string(cred.substr(colon + 1));
    } else {
      cfg.user = std::string(cred);
    }
  }
  // network[(address)]
  if (const size_t open = head.find('('); open != std::string_view::npos) {
    // An unescaped '/' in a parameter value ends up here: "tcp(h)/d?x=a/b" is cut before "b", and
    // the left part no longer ends in ')'. The check also keeps the length below from
    // underflowing: "tcp(h:1)" gives 8 - 3 - 2 = 3 characters.
    if (head.back() != ')') return std::unexpected(base::Error("invalid DSN: did you forget to escape a param value?"));
    cfg.network = std::string(head.substr(0, open));
    cfg.address = std::string(head.substr(open + 1, head.size() - open - 2));
  } else if (!head.empty()) {
    cfg.network = std::string(head);
  }
  if (cfg.network != "tcp" && cfg.network != "unix") {
    return std::unexpected(base::Error("invalid DSN: unknown network " + base::Quote(cfg.network)));
  }
  if (cfg.address.empty()) cfg.address = cfg.network == "tcp" ? "127.0.0.1:3306" : "/tmp/mysql.sock";

  // database[?params]
  const size_t q = tail.find('?');
  auto db = PercentDecode(tail.substr(0, q));
  if (!db) return std::unexpected(base::Error("invalid DSN: invalid database name escape"));
  cfg.database = std::move(*db);
  if (q != std::string_view::npos) {
    std::string_view rest = tail.substr(q + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        return std::unexpected(base::Error("invalid DSN: parameter " + base::Quote(pair) + " has no value"));
      }
      auto value = PercentDecode(pair.substr(eq + 1));
      if (!value) return std::unexpected(base::Error("invalid DSN: invalid escape in " + base::Quote(pair)));
      // A repeated name keeps its last value. The value starts after the first '=', so it may
      // contain further ones.
      cfg.params[std::string(pair.substr(0, eq))] = std::move(*value);
    }
  }
  return cfg;
}

std::string FormatMySQLDSN(const MySQLConfig& cfg) {
  // Database names and values are written escaped, so that '/', '?', '&'
  // and '=' inside them survive the parse.
  auto escape = [](std::string& out, std::string_view v) {
    // The bytes are taken as unsigned because isalnum is undefined for negative values. Each byte
    // of a multi-byte character is escaped separately: "é" becomes %C3%A9.
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ',' || c == ':') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  std::string out;
  // A password without a user still needs this part, written as ":password@".
  if (!cfg.user.empty() || cfg.password) {
    out += cfg.user;
    if (cfg.password) out += ':' + *cfg.password;
    out += '@';
  }
  out += cfg.network + '(' + cfg.address + ")/";
  escape(out, cfg.database);
  char sep = '?';
  for (const auto& [k, v] : cfg.params) {
    out += sep;
    out += k + '=';
    escape(out, v);
    sep = '&';
  }
  return out;
}

}  // namespace sqldb
