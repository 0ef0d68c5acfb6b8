// One MQTT 5 client connection kept up for an edge app's broker, over the
// Paho C asynchronous client. It connects in the background when made,
// tries again every 10 s (Paho itself reconnects only after a first
// success, so every attempt here is our own), reconnects at once after a
// lost connection, and hands each received message to the route of every
// matching topic filter (or the default route).
//
// Thread rules: safe for concurrent use. The callbacks (routes, onUp,
// OnConnectError, OnSubscribeError) run on the client's own threads and
// must not block. Publish may race Close: it then fails as disconnected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mqtt {

inline constexpr const char* kNotConnected = "connection with the MQTT server is currently down";

struct Received {
  std::string Topic;
  std::string Payload;
  int QoS = 0;
  bool Retained = false;
};

struct Will {
  std::string Topic;
  std::string Payload;
  int QoS = 0;
  bool Retain = false;
};

// TLS material as files for the client; empty paths are absent.
struct TLSFiles {
  std::string CAFile, CertFile, KeyFile;
  bool InsecureSkipVerify = false;
};

struct Subscription {
  std::string Filter;
  int QoS = 1;
};

struct ClientConfig {
  std::string ServerURI;  // scheme tcp, ssl, ws or wss, with a port
  std::string ClientID;
  int KeepAlive = 30;
  std::string Username;
  std::string Password;
  std::optional<Will> WillMessage;
  std::optional<TLSFiles> TLS;  // required for ssl and wss
  std::chrono::milliseconds RetryEvery{10000};
  std::chrono::seconds ConnectTimeout{10};
  // filter -> route; a message matching no filter goes to DefaultRoute.
  std::vector<std::pair<std::string, std::function<void(const Received&)>>> Routes;
  std::function<void(const Received&)> DefaultRoute;
  // Sent again on every connection that comes up, after OnUp.
  std::vector<Subscription> Subscriptions;
  std::function<void()> OnUp;
  std::function<void(const std::string& error)> OnSubscribeError;
  std::function<void(const std::string& error)> OnConnectError;
};

// MQTT topic filter matching: + one level, # the rest (and the parent
// level); wildcards at the first level never match topics beginning with $.
bool TopicMatches(std::string_view filter, std::string_view topic);

class Client {
 public:
  // "mqtt connect: <reason>" when the client cannot be made.
  static base::Result<std::shared_ptr<Client>> Create(ClientConfig cfg);
  ~Client();

  bool Connected() const;
  // Fails at once with kNotConnected while no connection is up; at QoS 1 and
  // 2 waits for the broker's acknowledgement (bounded by ctx).
  base::Status Publish(const base::Context& ctx, const std::string& topic, std::string_view payload, int qos,
                       bool retain);
  // Stops connecting, disconnects within the context's time and frees the
  // client; no callback runs after it returns.
  base::Status Close(const base::Context& ctx);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mqtt
