// File calls through the file handler: READ and WRITE of 1 MiB inline, and
// of 100 MB out of band to the loopback transfer-service stub
// (tests/httpstub), beside curl uploading and downloading the same file to
// the same stub. Reports MB/s and the peak resident memory above the level
// before each run (the handler runs in this process; curl's is its own
// process's peak), then the handler's share of curl's rate.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/handlers/file_handler.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = tarnwick::trellan::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The stub is started with this token, and the handler requests and curl's headers carry the same
// one.
constexpr const char* kToken = "bench-token";
// The large size is decimal and the small one binary. Rates divide by 1e6, so one small file
// counts as 1.048576 MB.
constexpr int64_t kBig = 100'000'000;
constexpr int64_t kSmall = 1024 * 1024;

struct Figures {
  double mb_per_s = 0;
  double peak_mb = 0;
};
// Filled by the runs and read by main under the same literal keys, so a key changed in one place
// drops its line from the summary. A run that ends in an error stores nothing.
std::map<std::string, Figures> g_results;

// Kilobytes from a "Name:   123 kB" line of /proc/self/status.
long statusKB(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The name must start the line and include the colon. stol skips the blanks after it and stops
    // before the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  }
  return 0;
}

// Resets the peak (VmHWM) to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The folders, stub server and handler that all the benchmarks share. Files under allowed are what
// the handler may touch; transfers is the stub's storage.
struct Env {
  fs::path dir;
  fs::path allowed;
  fs::path transfers;
  std::unique_ptr<testsupport::RunningProcess> stub;
  std::string base_url;
  handlers::FileHandler handler;
  std::string big_id;  // a stored 100 MB transfer

  Env() {
    dir = fs::path(testsupport::MakeTempDir("bench_file_calls_"));
    allowed = dir / "allowed";
    transfers = dir / "transfers";
    fs::create_directories(allowed);
    fs::create_directories(transfers);
    writePattern(allowed / "small.bin", kSmall);
    writePattern(allowed / "big.bin", kBig);
    // The copy's file name serves as its transfer id, so downloads have something to fetch without
    // an upload having run first.
    fs::copy_file(allowed / "big.bin", transfers / "stored-big");
    big_id = "stored-big";
    stub = std::make_unique<testsupport::RunningProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{HTTP_STUB_SCRIPT, "--dir", transfers.string(), "--token", kToken});
    // The stub reports its port in this line, and waiting for it also ensures that the stub is up
    // before the first request. "listening 8080" gives a base URL ending in :8080.
    auto line = stub->WaitForLine("listening ", 10s);
    if (!line) throw std::runtime_error("stub did not start");
    base_url = "http://127.0.0.1:" + line->substr(line->find(' ') + 1);
    const std::string folder = allowed.string();
    // The lambda holds its own copy of folder, because the handler outlives this constructor.
    handler = handlers::NewFileHandler([folder] { return std::vector<std::string>{folder}; }, base_url,
                                       base::Logger());
  }
  ~Env() {
    // The stub stops before the folder it serves is deleted.
    stub.reset();
    fs::remove_all(dir);
  }

  static void writePattern(const fs::path& p, int64_t size) {
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
    // The same 1 MiB block is written until size is reached, the last time only in part:
    // 100,000,000 bytes take 95 full blocks and one of 385,280 bytes.
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size())) {
      out.write(block.data(), std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    }
  }
};

// Owns the shared Env. It is apart from env() so that main can destroy the Env without creating
// one when no benchmark needed it.
std::unique_ptr<Env>& envSlot() {
  static std::unique_ptr<Env> e;
  return e;
}

// Builds the Env on first use, so a run whose filter matches no benchmark writes no files and
// starts no stub.
Env& env() {
  if (!envSlot()) envSlot() = std::make_unique<Env>();
  return *envSlot();
}

// Runs one call per iteration; counts MB/s and the peak memory above the
// level before the first iteration.
void runHandler(benchmark::State& state, const std::string& key, const v1::FileRPCRequest& req, int64_t bytes) {
  auto& e = env();
  const auto ctx = base::Context::Background();
  // Read after the Env and the request exist, so their memory, including the 1 MiB body of an
  // inline write, belongs to the idle level and not to the peak.
  const long idle_kb = statusKB("VmRSS:");
  resetPeak();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto resp = e.handler(ctx, req);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!resp) {
      state.SkipWithError(resp.error().Text().c_str());
      return;
    }
    // For reads and writes alike the response must report the full size, so a short transfer
    // cannot pass as a fast one.
    if (resp->size() != bytes) {
      state.SkipWithError("wrong size");
      return;
    }
    state.SetIterationTime(s);
    seconds += s;
  }
  // A level of 30720 kB and a peak of 46080 kB give 15. Memory is divided by 1024 twice over from
  // bytes, unlike the rate below, which is in decimal megabytes.
  const double peak_mb = static_cast<double>(statusKB("VmHWM:") - idle_kb) / 1024.0;
  // Three calls of 100,000,000 bytes in 1.5 s together give 200 MB/s.
  const double mbs = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds / 1e6;
  state.counters["MB/s"] = mbs;
  state.counters["peak_MB_above_idle"] = peak_mb;
  g_results[key] = {mbs, peak_mb};
}

void BM_InlineRead1MiB(benchmark::State& state) {
  v1::FileRPCRequest req;
  req.set_operation(v1::FILE_OPERATION_READ);
  req.set_path((env().allowed / "small.bin").string());
  runHandler(state, "inline read 1 MiB", req, kSmall);
}

// Each iteration writes the same path, so from the second one on the file already exists.
void BM_InlineWrite1MiB(benchmark::State& state) {
  v1::FileRPCRequest req;
  req.set_operation(v1::FILE_OPERATION_WRITE);
  req.set_path((env().allowed / "out-small.bin").string());
  req.set_content(std::string(kSmall, 'w'));
  runHandler(state, "inline write 1 MiB", req, kSmall);
}

void BM_OutOfBandRead100MB(benchmark::State& state) {
  v1::FileRPCRequest req;
  req.set_operation(v1::FILE_OPERATION_READ);
  req.set_path((env().allowed / "big.bin").string());
  req.set_transfer_auth_token(kToken);
  runHandler(state, "upload 100 MB", req, kBig);
  // Uploads would otherwise pile up at 100 MB each. Only names starting with "t-" go; stored-big
  // has to stay for the downloads.
  for (const auto& f : fs::directory_iterator(env().transfers)) {
    if (f.path().filename().string().rfind("t-", 0) == 0) fs::remove(f.path());
  }
}

void BM_OutOfBandWrite100MB(benchmark::State& state) {
  v1::FileRPCRequest req;
  req.set_operation(v1::FILE_OPERATION_WRITE);
  req.set_path((env().allowed / "out-big.bin").string());
  // The id tells the handler which stored file to fetch; the request itself carries no content.
  req.set_transfer_id(env().big_id);
  req.set_transfer_auth_token(kToken);
  runHandler(state, "download 100 MB", req, kBig);
}

// curl as its own process: wall time and the child's peak resident size.
void runCurl(benchmark::State& state, const std::string& key, std::vector<std::string> args, int64_t bytes) {
  double seconds = 0;
  long peak_kb = 0;
  for (auto _ : state) {
    // argv points into the strings of args, which this function owns, and ends with the null that
    // execv needs. It is built before the fork, so the child has no memory to allocate.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("/usr/bin/curl"));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    // The time covers fork, exec and curl's own start-up as well as the transfer.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // curl's standard output is dropped so that the stub's replies do not mix with the benchmark
      // report. If exec fails, the child leaves with 127 and the parent reports the run as failed.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    // wait4 gives the usage of this one child, whereas RUSAGE_CHILDREN would cover all children
    // waited for so far. ru_maxrss is in kilobytes on Linux.
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // With -f, curl exits non-zero on an HTTP error status, so a refused transfer ends here too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(s);
    seconds += s;
    // The highest peak of the iterations counts, and it is curl's whole resident size, with no
    // idle level taken off.
    peak_kb = std::max(peak_kb, ru.ru_maxrss);
  }
  const double mbs = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds / 1e6;
  state.counters["MB/s"] = mbs;
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
  g_results[key] = {mbs, static_cast<double>(peak_kb) / 1024.0};
}

// --data-binary sends the file unchanged, and curl loads it into memory first, which shows in its
// peak.
void BM_CurlUpload100MB(benchmark::State& state) {
  auto& e = env();
  runCurl(state, "curl upload 100 MB",
          {"-sf", "-X", "POST", "--data-binary", "@" + (e.allowed / "big.bin").string(), "-H",
           "Content-Type: application/octet-stream", "-H", "X-Filename: big.bin", "-H",
           std::string("Authorization: Bearer ") + kToken, e.base_url + "/internal/file-transfers"},
          kBig);
}

// Fetches the same stored file as the handler's download but writes it under another name.
void BM_CurlDownload100MB(benchmark::State& state) {
  auto& e = env();
  runCurl(state, "curl download 100 MB",
          {"-sf", "-o", (e.allowed / "curl-big.bin").string(), "-H", std::string("Authorization: Bearer ") + kToken,
           e.base_url + "/internal/file-transfers/" + e.big_id},
          kBig);
}

// Benchmarks run in the order registered, so each curl run comes just before the handler run it is
// compared with. Fixed iteration counts keep the library from repeating 100 MB transfers until its
// minimum time is reached.
BENCHMARK(BM_InlineRead1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_InlineWrite1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_CurlUpload100MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OutOfBandRead100MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlDownload100MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OutOfBandWrite100MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the comparison needs the results of finished runs
// and the Env has to be torn down afterwards.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Prints nothing unless both sides have a result, as when a filter leaves one out. 450 MB/s
  // against curl's 500 shows as 0.90x.
  auto ratio = [](const char* ours, const char* curl) {
    if (!g_results.count(ours) || !g_results.count(curl)) return;
    const auto& a = g_results[ours];
    const auto& b = g_results[curl];
    fmt::print("{:<18} {:8.1f} MB/s, peak {:6.1f} MB above idle | curl {:8.1f} MB/s, peak {:6.1f} MB | {:.2f}x curl\n",
               ours, a.mb_per_s, a.peak_mb, b.mb_per_s, b.peak_mb, a.mb_per_s / b.mb_per_s);
  };
  ratio("upload 100 MB", "curl upload 100 MB");
  ratio("download 100 MB", "curl download 100 MB");
  for (const char* k : {"inline read 1 MiB", "inline write 1 MiB"}) {
    if (g_results.count(k)) fmt::print("{:<18} {:8.1f} MB/s, peak {:6.1f} MB above idle\n", k, g_results[k].mb_per_s,
                                       g_results[k].peak_mb);
  }
  envSlot().reset();  // stops the stub and removes the files
  return 0;
}
