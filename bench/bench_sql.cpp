// SQL calls end to end: a SELECT of 1k, 10k and 100k rows through the SQL
// call handler into a serialised DeviceSQLResponse (the wire form the link
// sends), beside the raw client
// library (sqlite3, libpq) fetching the same rows into memory. PostgreSQL is
// a real server started for the run on 127.0.0.1. After the runs a table
// gives each rate ratio and the peak memory of one call against the size
// of its serialised answer.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/handlers/sql_handler.h"
#include "internal/sqldb/testpeers.h"

namespace {

namespace v1 = tarnwick::trellan::v1;
constexpr int kMaxRows = 100000;
const char* const kQuery = "SELECT id, name, value, created FROM t ORDER BY id LIMIT ";

// The peak resident memory of one call of fn above what was resident before
// it, in bytes. The kernel's high-water mark is reset first and read while
// fn's result is still held, so that an answer that is freed only afterwards
// counts whole; the exact resident size then (smaps_rollup walks the page
// tables) bounds it from below, as the mark can lag behind by a few pages.
template <class F>
size_t PeakAbove(F&& fn) {
  auto read = [](const char* file, const char* key) -> size_t {
    std::ifstream status(file);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
    }
    return 0;
  };
  // Freed heap still counts as resident until trimmed; trim it, or memory
  // the call reuses would not show.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t before = read("/proc/self/smaps_rollup", "Rss:");
  auto result = fn();
  const size_t peak = std::max(read("/proc/self/status", "VmHWM:"), read("/proc/self/smaps_rollup", "Rss:"));
  benchmark::DoNotOptimize(result);
  return peak > before ? peak - before : 0;
}

struct Row {
  int64_t id;
  std::string name;
  double value;
  std::string created;
};

std::string SQLitePath() {
  // Never destroyed, so the removal at exit can still read it.
  static const std::string& path = *[] {
    auto p = std::filesystem::temp_directory_path() / fmt::format("bench-sql-{}.db", ::getpid());
    std::filesystem::remove(p);
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, value REAL, created TIMESTAMP);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                 "INSERT INTO t SELECT i, 'device-' || i || '-sensor-name', i * 0.25, "
                 "datetime(1700000000 + i, 'unixepoch') FROM n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::atexit([] { std::filesystem::remove(SQLitePath()); });
    return new std::string(p.string());
  }();
  return path;
}

std::string PostgresDSN() {
  static const std::string dsn = [] {
    auto& pg = sqldb::testpeers::PostgresServer::Shared();
    auto made = pg.Psql(
        "CREATE TABLE t (id int8 PRIMARY KEY, name text, value float8, created timestamp);"
        "INSERT INTO t SELECT i, 'device-' || i || '-sensor-name', i * 0.25, "
        "TIMESTAMP '2023-11-14 22:13:20' + i * INTERVAL '1 second' FROM generate_series(1, 100000) i;");
    if (!made) std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return pg.DSN();
  }();
  return dsn;
}

std::shared_ptr<sqldb::Pool> Cache() {
  static auto cache = std::make_shared<sqldb::Pool>();
  return cache;
}

// One call through the handler in the form the link sends: the serialised
// DeviceSQLResponse, written as the rows arrive.
transport::WireMessage HandlerCall(v1::DatabaseAdapter adapter, const std::string& url, int rows) {
  static auto handler = handlers::NewSQLWireHandler(Cache(), base::Logger(), handlers::SQLPostProcessor());
  v1::DeviceSQLRequest req;
  req.set_query(kQuery + std::to_string(rows));
  req.mutable_connection_config()->set_adapter(adapter);
  req.mutable_connection_config()->set_url(url);
  auto resp = handler(base::Context::Background(), req);
  if (!resp) {
    std::fprintf(stderr, "%s\n", resp.error().Text().c_str());
    std::abort();
  }
  return std::move(*resp);
}

std::vector<Row> RawSQLite(sqlite3* db, int rows) {
  std::vector<Row> out;
  sqlite3_stmt* st = nullptr;
  const std::string q = kQuery + std::to_string(rows);
  sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.push_back(Row{sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                      sqlite3_column_double(st, 2), reinterpret_cast<const char*>(sqlite3_column_text(st, 3))});
  }
  sqlite3_finalize(st);
  return out;
}

std::vector<Row> RawPostgres(PGconn* conn, int rows) {
  std::vector<Row> out;
  const std::string q = kQuery + std::to_string(rows);
  PGresult* res = PQexec(conn, q.c_str());
  const int n = PQntuples(res);
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(Row{std::strtoll(PQgetvalue(res, i, 0), nullptr, 10), PQgetvalue(res, i, 1),
                      std::strtod(PQgetvalue(res, i, 2), nullptr), PQgetvalue(res, i, 3)});
  }
  PQclear(res);
  return out;
}

struct Figures {
  double seconds = 0;
  size_t peak = 0;
  size_t answer = 0;
};
std::map<std::string, Figures> figures;

void Record(benchmark::State& state, const std::string& name, size_t peak, size_t answer) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  if (answer > 0) state.counters["answer_MB"] = static_cast<double>(answer) / 1e6;
  auto& f = figures[name + "/" + std::to_string(state.range(0))];
  f.peak = peak;
  f.answer = answer;
}

void BM_Handler_SQLite(benchmark::State& state) {
  const std::string path = SQLitePath();
  for (auto _ : state) benchmark::DoNotOptimize(HandlerCall(v1::DATABASE_ADAPTER_SQLITE, path, state.range(0)));
  size_t answer = 0;
  const size_t peak = PeakAbove([&] {
    auto wire = HandlerCall(v1::DATABASE_ADAPTER_SQLITE, path, state.range(0));
    answer = wire.size();
    return wire;
  });
  Record(state, "SQLite/handler", peak, answer);
}

void BM_Raw_SQLite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(SQLitePath().c_str(), &db);
  for (auto _ : state) benchmark::DoNotOptimize(RawSQLite(db, state.range(0)));
  const size_t peak = PeakAbove([&] { return RawSQLite(db, state.range(0)); });
  sqlite3_close(db);
  Record(state, "SQLite/raw", peak, 0);
}

void BM_Handler_Postgres(benchmark::State& state) {
  const std::string dsn = PostgresDSN();
  for (auto _ : state) benchmark::DoNotOptimize(HandlerCall(v1::DATABASE_ADAPTER_POSTGRES, dsn, state.range(0)));
  size_t answer = 0;
  const size_t peak = PeakAbove([&] {
    auto wire = HandlerCall(v1::DATABASE_ADAPTER_POSTGRES, dsn, state.range(0));
    answer = wire.size();
    return wire;
  });
  Record(state, "PostgreSQL/handler", peak, answer);
}

void BM_Raw_Postgres(benchmark::State& state) {
  PGconn* conn = PQconnectdb(PostgresDSN().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(RawPostgres(conn, state.range(0)));
  const size_t peak = PeakAbove([&] { return RawPostgres(conn, state.range(0)); });
  PQfinish(conn);
  Record(state, "PostgreSQL/raw", peak, 0);
}

BENCHMARK(BM_Raw_SQLite)->Arg(1000)->Arg(10000)->Arg(kMaxRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handler_SQLite)->Arg(1000)->Arg(10000)->Arg(kMaxRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_Postgres)->Arg(1000)->Arg(10000)->Arg(kMaxRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handler_Postgres)->Arg(1000)->Arg(10000)->Arg(kMaxRows)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.iterations == 0) continue;
      std::string name = r.benchmark_name();  // BM_Handler_SQLite/1000
      const size_t slash = name.find('/');
      const std::string fn = name.substr(0, slash), rows = name.substr(slash + 1);
      const std::string key = (fn.find("SQLite") != std::string::npos ? "SQLite/" : "PostgreSQL/") +
                              std::string(fn.find("Handler") != std::string::npos ? "handler/" : "raw/") + rows;
      figures[key].seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
  }
};

void PrintTable() {
  std::printf("\n%-10s %7s %11s %11s %7s %10s %10s %7s\n", "source", "rows", "handler ms", "raw ms", "rate",
              "answer MB", "peak MB", "peak/x");
  for (const char* source : {"SQLite", "PostgreSQL"}) {
    for (int rows : {1000, 10000, kMaxRows}) {
      const auto& h = figures[fmt::format("{}/handler/{}", source, rows)];
      const auto& r = figures[fmt::format("{}/raw/{}", source, rows)];
      if (h.seconds <= 0 || r.seconds <= 0) continue;
      std::printf("%-10s %7d %11.2f %11.2f %6.2fx %10.2f %10.2f %6.2fx\n", source, rows, h.seconds * 1e3,
                  r.seconds * 1e3, r.seconds / h.seconds, h.answer / 1e6, h.peak / 1e6,
                  h.answer > 0 ? static_cast<double>(h.peak) / h.answer : 0.0);
    }
  }
  std::printf("rate: handler rows/s over raw rows/s; peak/x: the call's peak memory over its answer's size\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable();
  benchmark::Shutdown();
  return 0;
}
