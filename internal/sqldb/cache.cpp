#include "internal/sqldb/cache.h"

#include <boost/url/parse.hpp>

#include <vector>

#include "internal/sqldb/mysql_dsn.h"

namespace sqldb {

namespace {

std::string NormalizeMySQL(std::string_view dsn) {
  if (ParseMySQLDSN(dsn)) return std::string(dsn);
  const std::string url = dsn.find("://") == std::string_view::npos ? "mysql://" + std::string(dsn) : std::string(dsn);
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty()) return std::string(dsn);
  MySQLConfig cfg;
  cfg.network = "tcp";
  cfg.address = std::string(u->encoded_host_and_port());
  std::string path = u->path();
  cfg.database = path.starts_with('/') ? path.substr(1) : path;
  cfg.user = u->user();
  if (u->has_password()) cfg.password = u->password();
  for (auto param : u->params()) {
    if (param.has_value && !cfg.params.contains(param.key)) cfg.params[param.key] = param.value;
  }
  return FormatMySQLDSN(cfg);
}

}  // namespace

std::string NormalizeConnString(std::string_view adapter, std::string_view dsn) {
  if (adapter == "mssql") {
    if (dsn.starts_with("mssql://")) return "sqlserver://" + std::string(dsn.substr(8));
    return std::string(dsn);
  }
  if (adapter == "mysql") return NormalizeMySQL(dsn);
  return std::string(dsn);
}

Pool::Pool(PoolOptions options) : options_(std::move(options)), janitor_([this] { janitor(); }) {}

Pool::~Pool() { Close(); }

base::Result<std::shared_ptr<DB>> Pool::Get(std::string_view adapter, std::string_view dsn,
                                            const OpenOptions& options) {
  const std::string normalized = NormalizeConnString(adapter, dsn);
  std::string key = std::string(adapter) + (options.sqlite_confined ? "+confined:" : ":") + normalized;
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(ErrDatabaseClosed());
  if (auto it = conns_.find(key); it != conns_.end()) {
    it->second.last_used = options_.now();
    return it->second.db;
  }
  auto driver = OpenDriver(adapter, normalized, options);
  if (!driver) return std::unexpected(base::Error::Wrap(fmt::format("sql.Open {}", adapter), driver.error()));
  auto db = DB::New(std::move(*driver), options_.limits);
  conns_.emplace(std::move(key), Entry{db, options_.now()});
  return db;
}

void Pool::Sweep(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (now - it->second.last_used > options_.handle_idle) {
      it->second.db->Close();
      it = conns_.erase(it);
    } else {
      // Connection idle times are stamped by the real clock.
      it->second.db->CloseIdle();
      ++it;
    }
  }
}

void Pool::janitor() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (stop_.wait_for(lock, options_.janitor_period, [this] { return closed_; })) break;
    lock.unlock();
    Sweep(options_.now());
    lock.lock();
  }
}

void Pool::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_.notify_all();
  if (janitor_.joinable() && janitor_.get_id() != std::this_thread::get_id()) janitor_.join();
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : conns_) entry.db->Close();
  conns_.clear();
}

size_t Pool::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace sqldb
