// Actor runtime against the C++ Actor Framework (CAF 0.17), side by side:
// one sender to one actor, eight senders to one actor (messages per
// second), and ask round-trip latency (median and 99th percentile). After
// the benchmarks a table gives each figure of ours as a ratio of CAF's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <caf/all.hpp>

#include "dunmarrow/src/actor/runtime.h"

namespace {

namespace da = dunmarrow::actor;
using Clock = std::chrono::steady_clock;

// Messages per benchmark iteration, and also the capacity given to the sink's mailbox below.
// Countdown::Wait has no timeout, so a round ends only when this many messages have been handled.
constexpr int64_t kMessages = 200000;
constexpr int kAsks = 20000;
const base::Context kBg = base::Context::Background();

// Counts handled messages; the benchmark thread waits for the target.
struct Countdown {
  std::atomic<int64_t> seen{0};
  std::mutex mu;
  std::condition_variable cv;
  int64_t target = 0;
  void Hit() {
    // fetch_add returns the old count, so exactly one call per round sees the target reached and
    // pays for the lock; the others touch just the atomic.
    if (seen.fetch_add(1, std::memory_order_relaxed) + 1 == target) {
      // Wait checks its condition and goes to sleep under the same mutex, so holding it here keeps
      // the notification from falling between those two steps and being lost.
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  // Call this before the round's first send: target is a plain field that Hit reads from other
  // threads.
  void Reset(int64_t n) {
    seen = 0;
    target = n;
  }
  void Wait() {
    std::unique_lock lock(mu);
    // The condition is tested before sleeping, so a round that finished before Wait was called
    // returns at once.
    cv.wait(lock, [&] { return seen.load() >= target; });
  }
};

// Splits kMessages over `senders` threads that each call send().
template <class Send>
void Blast(int senders, Send send) {
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      // Sender s takes s, s + senders, s + 2 * senders and so on. With 8 senders each sends 25000
      // messages, and for any positive sender count the shares add up to kMessages without
      // overlap.
      for (int64_t i = s; i < kMessages; i += senders) send(i);
    });
  }
  // The threads use send by reference, so they must end before this function returns.
  for (auto& t : threads) t.join();
}

// Sorts the samples in place and picks by index, so us must not be empty. With 20000 samples p50
// is element 10000 and p99 is element 19800.
void ReportLatency(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// --- this runtime ----------------------------------------------------------------

void Dunmarrow_Throughput(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  da::Runtime rt;
  Countdown done;
  (void)rt.CreateActor(
      "sink", std::any(),
      [&done](const base::Context&, const std::any& s, const da::Message&) -> base::Result<std::any> {
        done.Hit();
        // The state is handed back unchanged; the sink only counts.
        return s;
      },
      // Unbounded in effect, as CAF's mailboxes are.
      {da::WithMailboxCapacity(kMessages)});
  for (auto _ : state) {
    done.Reset(kMessages);
    Blast(senders, [&](int64_t i) { rt.Send(kBg, "sink", i); });
    done.Wait();
  }
  // This produces the items_per_second counter that main looks up for the table.
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void Dunmarrow_Ask(benchmark::State& state) {
  da::Runtime rt;
  (void)rt.CreateActor("echo", std::any(),
                       [&rt](const base::Context&, const std::any& s, const da::Message& m) -> base::Result<std::any> {
                         // The request ID goes back with the payload so that the reply can be
                         // matched to its ask.
                         rt.SendPID(kBg, *m.AskReplyTo(), da::AskReplyEnvelope{m.AskRequestID(), m.Payload, {}});
                         return s;
                       });
  std::vector<double> us;
  us.reserve(kAsks);
  for (auto _ : state) {
    // Samples are dropped at each iteration, so the reported percentiles describe the last
    // iteration, not all three.
    us.clear();
    for (int i = 0; i < kAsks; ++i) {
      auto start = Clock::now();
      auto r = rt.Ask(kBg, "echo", i, std::chrono::seconds(5));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!r) state.SkipWithError("ask failed");
    }
  }
  ReportLatency(state, us);
}

// --- CAF -----------------------------------------------------------------------------

struct CAFSystem {
  // The actor system keeps a reference to its configuration, so cfg must be declared first: it is
  // then built before sys and destroyed after it.
  caf::actor_system_config cfg;
  caf::actor_system sys{cfg};
};

void CAF_Throughput(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  CAFSystem caf_sys;
  Countdown done;
  auto sink = caf_sys.sys.spawn([&done](caf::event_based_actor*) -> caf::behavior {
    // CAF picks a handler by the message's type, so this parameter must stay the same type as the
    // i that Blast passes.
    return {[&done](int64_t) { done.Hit(); }};
  });
  for (auto _ : state) {
    done.Reset(kMessages);
    Blast(senders, [&](int64_t i) { caf::anon_send(sink, i); });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  // The sink is ended explicitly because the actor system's destructor by default waits for its
  // actors to finish.
  caf::anon_send_exit(sink, caf::exit_reason::user_shutdown);
}

void CAF_Ask(benchmark::State& state) {
  CAFSystem caf_sys;
  auto echo = caf_sys.sys.spawn([](caf::event_based_actor*) -> caf::behavior { return {[](int x) { return x; }}; });
  // A scoped actor lets this ordinary thread send a request and block in receive for the answer.
  caf::scoped_actor self{caf_sys.sys};
  std::vector<double> us;
  us.reserve(kAsks);
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kAsks; ++i) {
      auto start = Clock::now();
      self->request(echo, std::chrono::seconds(5), i)
          .receive([](int) {}, [&](caf::error&) { state.SkipWithError("request failed"); });
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  ReportLatency(state, us);
  caf::anon_send_exit(echo, caf::exit_reason::user_shutdown);
}

// The arguments, fixed iterations and real time become part of each benchmark's name, as in
// Dunmarrow_Throughput/8/real_time, and main looks figures up by those exact strings. Changing a
// registration here means changing the lookup too. Real time is used because much of the work runs
// on other threads, which the benchmark thread's CPU time would miss.
BENCHMARK(Dunmarrow_Throughput)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CAF_Throughput)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Dunmarrow_Ask)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CAF_Ask)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual and keeps the figures for the ratio table.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Benchmark name to counter name to value; a later run with the same name overwrites the earlier
  // values.
  std::map<std::string, std::map<std::string, double>> figures;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto& f = figures[r.benchmark_name()];
      // Rates are already computed when the reporter sees them, so items_per_second is stored per
      // second, not as a total.
      for (const auto& [name, c] : r.counters) f[name] = c.value;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Gives 0.0 for a figure that was not collected, for instance when a command-line filter left
  // its benchmark out.
  auto get = [&](const std::string& bench, const std::string& counter) {
    auto b = reporter.figures.find(bench);
    if (b == reporter.figures.end()) return 0.0;
    auto c = b->second.find(counter);
    return c == b->second.end() ? 0.0 : c->second;
  };
  std::printf("\n%-34s %14s %14s %8s\n", "figure", "dunmarrow", "CAF", "ratio");
  auto row = [&](const char* label, double ours, double theirs) {
    // The ratio is ours over theirs: 3.0 against 2.0 prints 1.50, which is good for throughput and
    // bad for latency. A zero on the CAF side prints 0.00 instead of dividing by zero.
    std::printf("%-34s %14.1f %14.1f %8.2f\n", label, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  };
  row("1 sender, msgs/s", get("Dunmarrow_Throughput/1/real_time", "items_per_second"),
      get("CAF_Throughput/1/real_time", "items_per_second"));
  row("8 senders, msgs/s", get("Dunmarrow_Throughput/8/real_time", "items_per_second"),
      get("CAF_Throughput/8/real_time", "items_per_second"));
  row("ask round trip p50, us", get("Dunmarrow_Ask/iterations:3/real_time", "p50_us"),
      get("CAF_Ask/iterations:3/real_time", "p50_us"));
  row("ask round trip p99, us", get("Dunmarrow_Ask/iterations:3/real_time", "p99_us"),
      get("CAF_Ask/iterations:3/real_time", "p99_us"));
  std::printf("(throughput: higher is better; latency: lower is better)\n");
  return 0;
}
