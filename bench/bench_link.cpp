// Round trips over the platform link (Call -> Result through EdgeWSTransport
// and the fake platform) next to a raw Beast WebSocket echo of the same
// message size against the same server, over plain and TLS loopback, with 1
// and 16 concurrent callers. Prints calls per second, median latency, and
// the link's share of the raw echo's rate.
#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "internal/transport/edge_ws_transport.h"
#include "tests/fakeplatform/fake_platform.h"
#include "tests/fakeplatform/test_pki.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace edgev1 = tarnwick::edge::v1;
namespace v1 = tarnwick::trellan::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRunFor = 1s;

struct Figures {
  double per_second = 0;
  double median_us = 0;
};
std::map<std::string, Figures> g_results;  // "plain/1/64" -> figures, per side

struct PKI {
  fakeplatform::TestCA ca{"bench CA"};
  fakeplatform::CertPair server = ca.Issue("platform");
};
PKI& Pki() {
  static PKI pki;
  return pki;
}

fakeplatform::Options ServerOptions(bool tls, bool echo) {
  fakeplatform::Options o;
  o.tls = tls;
  o.echo = echo;
  o.record = false;
  if (tls) {
    o.cert_pem = Pki().server.cert_pem;
    o.key_pem = Pki().server.key_pem;
  }
  return o;
}

// Runs callers threads doing round trips until kRunFor has passed.
template <class RoundTrip>
Figures Drive(int callers, const std::function<RoundTrip()>& make) {
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      RoundTrip rt = make();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        rt();
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {all.size() / secs, all.empty() ? 0 : all[all.size() / 2]};
}

std::string Key(bool tls, int callers, int size) {
  return fmt::format("{}/{}/{}", tls ? "tls" : "plain", callers, size);
}

void Report(benchmark::State& state, const std::string& side, const std::string& key, Figures f) {
  state.SetIterationTime(std::chrono::duration<double>(kRunFor).count());
  state.counters["calls_per_s"] = f.per_second;
  state.counters["median_us"] = f.median_us;
  g_results[side + " " + key] = f;
}

void BM_LinkCall(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const int callers = static_cast<int>(state.range(1));
  const int size = static_cast<int>(state.range(2));
  fakeplatform::FakePlatform platform(ServerOptions(tls, false));
  platform.SetCallResponder([size](const edgev1::Call& call) -> std::optional<edgev1::EdgeEnvelope> {
    v1::CloudBoundResponse resp;
    resp.mutable_proxy()->set_body(std::string(size, 'r'));
    edgev1::EdgeEnvelope env;
    env.mutable_result()->set_id(call.id());
    env.mutable_result()->set_body(resp.SerializeAsString());
    return env;
  });
  config::TLSConfig files;  // the server is trusted through the files' CA
  std::string dir = "/tmp/bench_link_" + std::to_string(::getpid());
  if (tls) {
    std::filesystem::create_directories(dir);
    auto client = Pki().ca.Issue("gateway", {});
    files = {fakeplatform::WriteFile(dir + "/ca.pem", Pki().ca.cert_pem()),
             fakeplatform::WriteFile(dir + "/client.crt", client.cert_pem),
             fakeplatform::WriteFile(dir + "/client.key", client.key_pem), ""};
  }
  transport::EdgeWSTransport link(platform.url(), files, base::Logger());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { (void)link.Run(ctx, nullptr, nullptr); });
  while (!link.Connected()) std::this_thread::sleep_for(1ms);

  v1::CloudBoundCall call;
  call.mutable_proxy()->set_body(std::string(size, 'q'));
  Figures f;
  for (auto _ : state) {
    f = Drive<std::function<void()>>(callers, [&] {
      return std::function<void()>([&] {
        auto r = link.Call(base::Context::Background(), call);
        if (!r) std::abort();
      });
    });
  }
  Report(state, "link", Key(tls, callers, size), f);
  cancel();
  runner.join();
  if (tls) std::filesystem::remove_all(dir);
}

template <class Stream>
struct RawClient {
  asio::io_context ioc;
  std::unique_ptr<Stream> ws;
  beast::flat_buffer buf;
  std::string msg;
};

void BM_RawEcho(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const int callers = static_cast<int>(state.range(1));
  const int size = static_cast<int>(state.range(2));
  fakeplatform::FakePlatform platform(ServerOptions(tls, true));
  const std::string port = std::to_string(platform.port());
  asio::ssl::context ssl_ctx(asio::ssl::context::tls_client);
  ssl_ctx.add_certificate_authority(asio::buffer(Pki().ca.cert_pem()));
  ssl_ctx.set_verify_mode(asio::ssl::verify_peer);
  // About the size of the link's envelope for the same body.
  const std::string message(size + 8, 'q');

  Figures f;
  for (auto _ : state) {
    f = Drive<std::function<void()>>(callers, [&]() -> std::function<void()> {
      if (!tls) {
        auto c = std::make_shared<RawClient<websocket::stream<beast::tcp_stream>>>();
        c->ws = std::make_unique<websocket::stream<beast::tcp_stream>>(c->ioc);
        asio::ip::tcp::resolver r(c->ioc);
        beast::get_lowest_layer(*c->ws).connect(r.resolve("127.0.0.1", port));
        beast::get_lowest_layer(*c->ws).socket().set_option(asio::ip::tcp::no_delay(true));
        c->ws->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "edge.v1"); }));
        c->ws->handshake("127.0.0.1:" + port, "/");
        c->ws->binary(true);
        c->msg = message;
        return [c] {
          c->ws->write(asio::buffer(c->msg));
          c->buf.clear();
          c->ws->read(c->buf);
        };
      }
      using S = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto c = std::make_shared<RawClient<S>>();
      c->ws = std::make_unique<S>(c->ioc, ssl_ctx);
      asio::ip::tcp::resolver r(c->ioc);
      beast::get_lowest_layer(*c->ws).connect(r.resolve("127.0.0.1", port));
      beast::get_lowest_layer(*c->ws).socket().set_option(asio::ip::tcp::no_delay(true));
      c->ws->next_layer().handshake(asio::ssl::stream_base::client);
      c->ws->set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "edge.v1"); }));
      c->ws->handshake("127.0.0.1:" + port, "/");
      c->ws->binary(true);
      c->msg = message;
      return [c] {
        c->ws->write(asio::buffer(c->msg));
        c->buf.clear();
        c->ws->read(c->buf);
      };
    });
  }
  Report(state, "raw", Key(tls, callers, size), f);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int tls : {0, 1})
    for (int callers : {1, 16})
      for (int size : {64, 16384}) b->Args({tls, callers, size});
  b->ArgNames({"tls", "callers", "bytes"})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RawEcho)->Apply(Args);
BENCHMARK(BM_LinkCall)->Apply(Args);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("\n{:<18} {:>14} {:>12} {:>14} {:>12} {:>8}\n", "case", "link calls/s", "link med us", "raw echo/s",
             "raw med us", "ratio");
  for (const auto& [key, link] : g_results) {
    if (key.rfind("link ", 0) != 0) continue;
    const std::string k = key.substr(5);
    auto raw = g_results.find("raw " + k);
    if (raw == g_results.end()) continue;
    fmt::print("{:<18} {:>14.0f} {:>12.1f} {:>14.0f} {:>12.1f} {:>8.2f}\n", k, link.per_second, link.median_us,
               raw->second.per_second, raw->second.median_us, link.per_second / raw->second.per_second);
  }
  return 0;
}
