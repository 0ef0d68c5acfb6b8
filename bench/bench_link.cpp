// Round trips over the platform link (Call -> Result through EdgeWSTransport
// and the fake platform) next to a raw Beast WebSocket echo of the same
// message size against the same server, over plain and TLS loopback, with 1
// and 16 concurrent callers and 64 B and 16 KiB messages. At 16 callers the
// raw echo runs twice: on one connection with 16 messages in flight (as the
// link's callers share its one connection) and on 16 connections. Prints
// calls per second, median latency, and the link's share of each echo's rate.
#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <latch>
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

constexpr auto kRunFor = 700ms;

struct Figures {
  double per_second = 0;
  double median_us = 0;
};
std::map<std::string, Figures> g_results;  // "link plain/1/64" -> the best round's figures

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

// Runs callers threads doing round trips until kRunFor has passed. The time
// starts once every caller is set up (a raw caller's connection and TLS
// handshake are not round trips).
template <class RoundTrip>
Figures Drive(int callers, const std::function<RoundTrip()>& make) {
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::latch ready(callers);
  std::atomic<bool> go{false};
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      RoundTrip rt = make();
      ready.count_down();
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        rt();
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  ready.wait();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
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
  Figures& best = g_results[side + " " + key];
  if (f.per_second > best.per_second) best = f;
}

void LinkCall(benchmark::State& state, bool tls, int callers, int size) {
  fakeplatform::FakePlatform platform(ServerOptions(tls, false));
  // The answer's body is encoded once: the platform's share of a round trip
  // stays as small as the echo's.
  v1::CloudBoundResponse resp;
  resp.mutable_proxy()->set_body(std::string(size, 'r'));
  platform.SetCallResponder([body = resp.SerializeAsString()](const edgev1::Call& call) -> std::optional<edgev1::EdgeEnvelope> {
    edgev1::EdgeEnvelope env;
    env.mutable_result()->set_id(call.id());
    env.mutable_result()->set_body(body);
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

// One raw WebSocket client connection to the echo server.
template <class Stream>
struct RawClient {
  asio::io_context ioc;
  std::unique_ptr<Stream> ws;
  beast::flat_buffer buf;
  std::string msg;
};
using PlainWS = websocket::stream<beast::tcp_stream>;
using TLSWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
std::shared_ptr<RawClient<Stream>> ConnectRaw(const std::string& port, asio::ssl::context& ssl_ctx,
                                              const std::string& message) {
  auto c = std::make_shared<RawClient<Stream>>();
  if constexpr (std::is_same_v<Stream, PlainWS>) {
    c->ws = std::make_unique<Stream>(c->ioc);
  } else {
    c->ws = std::make_unique<Stream>(c->ioc, ssl_ctx);
  }
  asio::ip::tcp::resolver r(c->ioc);
  beast::get_lowest_layer(*c->ws).connect(r.resolve("127.0.0.1", port));
  beast::get_lowest_layer(*c->ws).socket().set_option(asio::ip::tcp::no_delay(true));
  if constexpr (!std::is_same_v<Stream, PlainWS>) c->ws->next_layer().handshake(asio::ssl::stream_base::client);
  c->ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "edge.v1"); }));
  c->ws->handshake("127.0.0.1:" + port, "/");
  c->ws->binary(true);
  c->msg = message;
  return c;
}

// Callers threads, each with a connection of its own doing one blocking
// round trip after another.
template <class Stream>
Figures DriveConnections(int callers, const std::string& port, asio::ssl::context& ssl_ctx, const std::string& message) {
  return Drive<std::function<void()>>(callers, [&]() -> std::function<void()> {
    auto c = ConnectRaw<Stream>(port, ssl_ctx, message);
    return [c] {
      c->ws->write(asio::buffer(c->msg));
      c->buf.clear();
      c->ws->read(c->buf);
    };
  });
}

// One connection with depth messages in flight, as the link has with depth
// callers: one thread writes each message as soon as the one before it is
// out and sends a new one for every echo read, for kRunFor. The echo keeps
// the order, so each echo answers the oldest message in flight.
template <class Stream>
Figures DrivePipelined(int depth, const std::string& port, asio::ssl::context& ssl_ctx, const std::string& message) {
  auto c = ConnectRaw<Stream>(port, ssl_ctx, message);
  std::deque<Clock::time_point> in_flight;
  std::vector<double> lat;
  int unwritten = 0;
  bool writing = false;
  const auto start = Clock::now();
  const auto end = start + kRunFor;

  std::function<void()> write_next = [&] {
    writing = true;
    --unwritten;
    c->ws->async_write(asio::buffer(c->msg), [&](beast::error_code ec, size_t) {
      if (ec) std::abort();
      writing = false;
      if (unwritten > 0) write_next();
    });
  };
  auto send = [&] {
    in_flight.push_back(Clock::now());
    ++unwritten;
    if (!writing) write_next();
  };
  std::function<void()> read_next = [&] {
    c->ws->async_read(c->buf, [&](beast::error_code ec, size_t) {
      if (ec) std::abort();
      const auto now = Clock::now();
      lat.push_back(std::chrono::duration<double, std::micro>(now - in_flight.front()).count());
      in_flight.pop_front();
      c->buf.clear();
      if (now < end) send();
      if (!in_flight.empty()) read_next();
    });
  };
  for (int i = 0; i < depth; ++i) send();
  read_next();
  c->ioc.run();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat.begin(), lat.end());
  return {lat.size() / secs, lat.empty() ? 0 : lat[lat.size() / 2]};
}

// The raw echo; shared: the callers share one connection with all their
// messages in flight, else each has one of its own.
void RawEcho(benchmark::State& state, bool tls, int callers, int size, bool shared) {
  fakeplatform::FakePlatform platform(ServerOptions(tls, true));
  const std::string port = std::to_string(platform.port());
  asio::ssl::context ssl_ctx(asio::ssl::context::tls_client);
  ssl_ctx.add_certificate_authority(asio::buffer(Pki().ca.cert_pem()));
  ssl_ctx.set_verify_mode(asio::ssl::verify_peer);
  // About the size of the link's envelope for the same body.
  const std::string message(size + 8, 'q');

  Figures f;
  for (auto _ : state) {
    if (callers == 1 || !shared) {
      f = tls ? DriveConnections<TLSWS>(callers, port, ssl_ctx, message)
              : DriveConnections<PlainWS>(callers, port, ssl_ctx, message);
    } else {
      f = tls ? DrivePipelined<TLSWS>(callers, port, ssl_ctx, message)
              : DrivePipelined<PlainWS>(callers, port, ssl_ctx, message);
    }
  }
  Report(state, shared ? "raw1" : "rawN", Key(tls, callers, size), f);
}

// Each case runs kRounds times, its link and echo runs side by side in every
// round; the best round of each counts, as the one least disturbed by
// whatever else the machine was doing.
constexpr int kRounds = 3;

void Register() {
  for (int round = 1; round <= kRounds; ++round) {
    for (bool tls : {false, true}) {
      for (int callers : {1, 16}) {
        for (int size : {64, 16384}) {
          const std::string name = fmt::format("{}/round:{}", Key(tls, callers, size), round);
          auto manual = [](benchmark::internal::Benchmark* b) {
            b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
          };
          manual(benchmark::RegisterBenchmark(("RawEcho1Conn/" + name).c_str(), RawEcho, tls, callers, size, true));
          if (callers > 1) {
            manual(benchmark::RegisterBenchmark(("RawEchoNConn/" + name).c_str(), RawEcho, tls, callers, size, false));
          }
          manual(benchmark::RegisterBenchmark(("LinkCall/" + name).c_str(), LinkCall, tls, callers, size));
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // ratio: the link's rate over the raw echo's on one connection (the
  // callers' messages all in flight on it, as on the link); ratio N: over
  // the raw echo with a connection per caller.
  fmt::print("\n{:<16} {:>12} {:>10} {:>12} {:>10} {:>12} {:>10} {:>7} {:>7}\n", "case", "link/s", "link us",
             "raw 1conn/s", "raw us", "raw Nconn/s", "raw us", "ratio", "ratio N");
  for (const auto& [key, link] : g_results) {
    if (key.rfind("link ", 0) != 0) continue;
    const std::string k = key.substr(5);
    auto one = g_results.find("raw1 " + k);
    if (one == g_results.end()) continue;
    auto many = g_results.find("rawN " + k);
    const Figures n = many == g_results.end() ? one->second : many->second;
    fmt::print("{:<16} {:>12.0f} {:>10.1f} {:>12.0f} {:>10.1f} {:>12.0f} {:>10.1f} {:>7.2f} {:>7.2f}\n", k,
               link.per_second, link.median_us, one->second.per_second, one->second.median_us, n.per_second,
               n.median_us, link.per_second / one->second.per_second, link.per_second / n.per_second);
  }
  return 0;
}
