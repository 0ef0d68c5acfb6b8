// Outbox throughput beside raw SQLite on the same file settings (write-ahead
// log, busy time-out 5000 ms, SQLite's default synchronous mode), with about
// 10,000 records stored:
//   Enqueue            vs. a raw prepared INSERT;
//   DequeueBatch(10) + MarkSent per record
//                      vs. the raw due query + a prepared DELETE per record.
// Each runs on 1 and 8 threads. The raw side shares one connection under a
// mutex, the fastest way one process can write SQLite (separate connections
// would meet each other in SQLite's sleeping busy handler). At the end the
// ratio outbox/raw is printed for each pair.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/outbox/rfc3339.h"
#include "internal/outbox/sqlite_outbox.h"

namespace {

namespace fs = std::filesystem;
using outbox::Connection;

constexpr int kStored = 10000;
// Divides evenly by both thread counts and by kBatch, so the integer divisions below drop nothing:
// 2000 / 8 = 250 inserts per thread, and 2000 / 10 / 8 = 25 batches per thread. It also stays well
// under kStored, so the benchmarks that drain the table still find due records at the end.
constexpr int kOpsPerRun = 2000;  // records enqueued or sent per measured run

// The process id together with the counter gives every fixture a directory of its own; remove_all
// clears what an earlier process with the same id may have left there.
fs::path freshDir() {
  static std::atomic<int> n{0};
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench_outbox_{}_{}", ::getpid(), n++);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// MaxMessages lies far above the 12,000 rows that an enqueue run ends with (10,000 stored plus
// 2,000 new).
config::OfflineBufferConfig settings(const fs::path& dir) {
  config::OfflineBufferConfig c;
  c.Enabled = true;
  c.Path = (dir / "outbox.sqlite3").string();
  c.MaxMessages = 1'000'000;
  c.DefaultTTLSec = 86400;
  c.RetryBaseMS = 1000;
  c.RetryMaxMS = 60000;
  c.MaxAttempts = 20;
  return c;
}

// ?5 is bound once but fills next_attempt_at, created_at and updated_at, so a new row is due from
// its creation time on.
const char* kRawInsert =
    "INSERT INTO outbox_messages (id, topic, payload, priority, status, attempt_count, next_attempt_at,"
    " created_at, updated_at, expires_at) VALUES (?1, ?2, ?3, ?4, 'pending', 0, ?5, ?5, ?5, ?6)";
// ?1 is the current time, used for both the due test and the expiry test. The rowid settles the
// order among rows with equal priority and created_at, which is the case for all the rows fill()
// writes. Callers read the columns by position: 0 is the id, 2 the payload.
const char* kRawDue =
    "SELECT id, topic, payload FROM outbox_messages WHERE status IN ('pending', 'failed')"
    " AND next_attempt_at <= ?1 AND expires_at > ?1 ORDER BY priority DESC, created_at ASC, rowid ASC LIMIT ?2";
const char* kRawDelete = "DELETE FROM outbox_messages WHERE id = ?1";

const std::string kPayload(200, 'p');

std::string nowText() {
  return outbox::FormatTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}
// The 24 hours equal the 86400 seconds of DefaultTTLSec in settings(), so raw rows get the same
// lifetime as that default.
std::string laterText() {
  return outbox::FormatTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                            std::chrono::hours(24));
}

// Fills the table with n due records in one transaction. Creation times lie
// in the past so every record is due.
void fill(Connection& db, int n, const std::string& prefix) {
  const std::string past = outbox::FormatTime(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::seconds(10));
  const std::string later = laterText();
  (void)db.Exec("BEGIN");
  for (int i = 0; i < n; ++i) {
    auto s = db.Prepare(kRawInsert);
    // Zero padding gives ids of equal length, such as stored-00000042; the prefix keeps them apart
    // from the raw-... ids that RawInsert adds to the same table.
    s->BindText(1, fmt::format("{}-{:08}", prefix, i));
    s->BindText(2, "edgeApp.event");
    s->BindBlob(3, kPayload);
    s->BindInt(4, 1);
    s->BindText(5, past);
    s->BindText(6, later);
    (void)s->Run();
  }
  (void)db.Exec("COMMIT");
}

// Runs body(thread, i) for i in [0, per_thread) on each thread; wall seconds.
template <class Body>
double timed(int threads, int per_thread, Body body) {
  std::vector<std::thread> ts;
  // ready and go form a starting gate: the threads report in and spin until go is set, which keeps
  // the cost of creating them out of the measured time.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    ts.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) body(t, i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Read before go is set, so no work can start ahead of the clock. The end is read after the last
  // join, so the result is the time until the slowest thread is done.
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One database file opened twice, through the outbox and through a raw connection. Each benchmark
// builds it outside timed(), so opening and filling do not count.
struct Fixture {
  // Must stay declared ahead of cfg: members are initialised in declaration order, and settings()
  // takes its path from dir.
  fs::path dir;
  config::OfflineBufferConfig cfg;
  std::unique_ptr<outbox::SQLiteOutbox> ob;
  std::unique_ptr<Connection> raw;

  Fixture() : dir(freshDir()), cfg(settings(dir)) {
    // The outbox is opened before the raw connection because fill() needs the table
    // outbox_messages to exist, and no statement here creates it.
    auto o = outbox::NewSQLiteOutbox(cfg, base::Logger());
    if (!o) throw std::runtime_error(o.error().Text());
    ob = std::move(*o);
    auto r = Connection::Open(cfg.Path, 5000);
    if (!r) throw std::runtime_error(r.error().Text());
    raw = std::move(*r);
    fill(*raw, kStored, "stored");
  }
  ~Fixture() {
    // Both connections are closed before the directory with their database file is deleted.
    raw.reset();
    ob.reset();
    fs::remove_all(dir);
  }
};

// Reports the seconds from timed() as the iteration's time, which counts because main() registers
// with UseManualTime; the item rate is derived from it. A single failed operation marks the whole
// run as an error, and RatioReporter then leaves it out.
void finish(benchmark::State& state, double seconds, int64_t ops, int64_t errors) {
  state.SetIterationTime(seconds);
  state.SetItemsProcessed(ops);
  if (errors > 0) state.SkipWithError(fmt::format("{} operations failed", errors).c_str());
}

void OutboxEnqueue(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Built anew for every iteration, so each measurement starts from the same 10,000 rows and not
    // from what the previous one left.
    Fixture f;
    std::atomic<int64_t> errors{0};
    const auto ctx = base::Context::Background();
    const double s = timed(threads, kOpsPerRun / threads, [&](int, int) {
      if (!f.ob->Enqueue(ctx, "edgeApp.event", kPayload)) errors.fetch_add(1);
    });
    finish(state, s, kOpsPerRun, errors.load());
  }
}

void RawInsert(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Fixture f;
    std::mutex mu;
    std::atomic<int64_t> errors{0};
    const double s = timed(threads, kOpsPerRun / threads, [&](int t, int i) {
      // The thread number keeps ids unique across threads, as in raw-3-00000007. Formatting the id
      // and the times ahead of the lock lets threads do that part in parallel.
      const std::string id = fmt::format("raw-{}-{:08}", t, i);
      const std::string now = nowText(), later = laterText();
      // Held from Prepare to the end of the body. st is declared later and so destroyed first,
      // still under the mutex that guards the shared connection.
      std::lock_guard lock(mu);
      auto st = f.raw->Prepare(kRawInsert);
      st->BindText(1, id);
      st->BindText(2, "edgeApp.event");
      st->BindBlob(3, kPayload);
      st->BindInt(4, 1);
      st->BindText(5, now);
      st->BindText(6, later);
      if (!st->Run()) errors.fetch_add(1);
    });
    finish(state, s, kOpsPerRun, errors.load());
  }
}

constexpr int kBatch = 10;

void OutboxDequeueMarkSent(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Fixture f;
    std::atomic<int64_t> errors{0}, sent{0};
    const auto ctx = base::Context::Background();
    const double s = timed(threads, kOpsPerRun / kBatch / threads, [&](int, int) {
      auto due = f.ob->DequeueBatch(ctx, kBatch);
      if (!due) {
        errors.fetch_add(1);
        // Leaves this one batch only; the thread goes on with its next one.
        return;
      }
      for (const auto& m : *due) {
        if (!f.ob->MarkSent(ctx, m.ID)) errors.fetch_add(1);
      }
      // Counts the records really handed out, so a batch shorter than kBatch does not inflate the
      // rate.
      sent.fetch_add(static_cast<int64_t>(due->size()));
    });
    finish(state, s, sent.load(), errors.load());
  }
}

void RawSelectDelete(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Fixture f;
    std::mutex mu;
    std::atomic<int64_t> errors{0}, sent{0};
    const double s = timed(threads, kOpsPerRun / kBatch / threads, [&](int, int) {
      std::vector<std::string> ids;
      {
        const std::string now = nowText();
        // The inner block ends the query and releases the mutex before the deletes, which lock it
        // again; std::mutex must not be locked twice by one thread.
        std::lock_guard lock(mu);
        auto q = f.raw->Prepare(kRawDue);
        q->BindText(1, now);
        q->BindInt(2, kBatch);
        while (auto row = q->Step()) {
          // Two different ends: a failed Step stops the loop condition, while a successful one
          // holding false means there are no more rows.
          if (!*row) break;
          ids.push_back(q->Text(0));
          // Fetches the payload although it is not kept, so that the raw side also pays for
          // reading it; DoNotOptimize stops the compiler from dropping the result.
          benchmark::DoNotOptimize(q->Blob(2));
        }
      }
      for (const auto& id : ids) {
        std::lock_guard lock(mu);
        auto d = f.raw->Prepare(kRawDelete);
        d->BindText(1, id);
        if (!d->Run()) errors.fetch_add(1);
      }
      sent.fetch_add(static_cast<int64_t>(ids.size()));
    });
    finish(state, s, sent.load(), errors.load());
  }
}

// Keeps items_per_second of every run so the ratios can be printed last.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregates such as mean and median; only the
      // single runs may enter the median computed here.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const auto it = r.counters.find("items_per_second");
      // The key has the form RawInsert/8, the same text PrintRatios builds for its lookup.
      if (it != r.counters.end()) rates_[r.run_name.function_name + "/" + r.run_name.args].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"OutboxEnqueue", "RawInsert"},
        {"OutboxDequeueMarkSent", "RawSelectDelete"},
    };
    fmt::print("\n{:<44} {:>12} {:>12} {:>8}\n", "outbox / raw SQLite (records/s, median)", "outbox", "raw", "ratio");
    for (const auto& [ours, raw] : pairs) {
      for (int threads : {1, 8}) {
        const double a = median(fmt::format("{}/{}", ours, threads));
        const double b = median(fmt::format("{}/{}", raw, threads));
        // median() gives 0 for a benchmark without usable runs, for example one filtered out on
        // the command line; the pair is then left out, which also avoids dividing by zero.
        if (a <= 0 || b <= 0) continue;
        fmt::print("{:<44} {:>12.0f} {:>12.0f} {:>8.2f}\n", fmt::format("{} threads:{}", ours, threads), a, b, a / b);
      }
    }
  }

 private:
  double median(const std::string& name) const {
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) return 0;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    // Five repetitions give index 5 / 2 = 2, the true middle; an even count would give the upper
    // of the two middle values.
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
      {"OutboxEnqueue", OutboxEnqueue},
      {"RawInsert", RawInsert},
      {"OutboxDequeueMarkSent", OutboxDequeueMarkSent},
      {"RawSelectDelete", RawSelectDelete},
  };
  for (const auto& [name, fn] : benches) {
    // One iteration per repetition, five repetitions: each of the five rates comes from its own
    // fixture.
    benchmark::RegisterBenchmark(name, fn)->Arg(1)->Arg(8)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(
        benchmark::kMillisecond);
  }
  // The disk is shared with whatever else runs: interleaving the runs of
  // both sides spreads its load over them instead of over one side.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, ahead of the user's flags, so that a later flag of the
  // same name still wins. The string must outlive Initialize, since args only points into it.
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
