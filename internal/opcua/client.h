// The OPC UA client: one session over one secure channel, with the services
// the connectors use (Read, Write, Call, subscriptions) and automatic
// reconnection that brings the session and its subscriptions back.
//
//   auto client = opcua::Client::Create(options).value();
//   if (auto st = client->Connect(ctx); !st) ...
//   auto res = client->Write(ctx, request);
//   client->Close();  // cancels everything in flight within 2 s
//
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/opcua/channel.h"
#include "internal/opcua/crypto.h"
#include "internal/opcua/messages.h"
#include "internal/opcua/subscription.h"

namespace opcua {

struct Identity {
  enum class Kind { kAnonymous, kUserName, kCertificate };
  Kind kind = Kind::kAnonymous;
  std::string user_name;
  std::string password;
  // A certificate identity presents ClientOptions' certificate and signs with its key.
};

struct ClientOptions {
  std::string endpoint_url;
  std::string security_policy = "None";  // "None", "Basic128Rsa15", "Basic256", "Basic256Sha256"
  SecurityMode security_mode = SecurityMode::kNone;
  std::string client_cert_der;
  PrivateKey client_key;
  Identity identity;

  bool auto_reconnect = true;
  std::chrono::milliseconds reconnect_interval{5000};
  // A connection that has carried nothing for this long is asked for the
  // server's state; no answer within the request time-out counts as a lost
  // connection (a server that stopped without closing it). Needs
  // auto_reconnect.
  std::chrono::milliseconds keep_alive_interval{5000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds session_timeout{20 * 60 * 1000};
  uint32_t token_lifetime_ms = 3600000;
  std::vector<std::string> locales{"en-us"};
  std::string application_name = "controller";
  std::string application_uri = "urn:controller:opcua-client";  // the certificate's URI wins when it has one
  std::string product_uri = "urn:controller";
  base::Logger log;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Checks the options; connects nothing.
  static base::Result<std::shared_ptr<Client>> Create(ClientOptions options);
  ~Client();

  // Finds the endpoint of the configured policy and mode, opens the secure
  // channel, creates and activates the session.
  base::Status Connect(const base::Context& ctx);
  // Ends the session and the channel; every call in flight fails and every
  // subscription queue closes. Returns within about 2 s.
  void Close();
  bool Connected() const;

  base::Result<ReadResponse> Read(const base::Context& ctx, const ReadRequest& request);
  base::Result<WriteResponse> Write(const base::Context& ctx, const WriteRequest& request);
  // One method call; the result's status tells how the method itself went.
  base::Result<CallMethodResult> Call(const base::Context& ctx, const CallMethodRequest& request);

  base::Result<std::shared_ptr<Subscription>> Subscribe(const base::Context& ctx, const SubscriptionParameters& params,
                                                        std::shared_ptr<NotificationQueue> queue);

  // The endpoints the server offers at url, over a channel without security.
  static base::Result<std::vector<EndpointDescription>> GetEndpoints(const base::Context& ctx, const std::string& url,
                                                                     std::chrono::milliseconds timeout);

 private:
  friend class Subscription;
  struct Session {
    NodeId id;
    NodeId auth_token;
    std::string server_nonce;
    EndpointDescription endpoint;
    std::optional<Certificate> server_cert;
  };

  explicit Client(ClientOptions options, const SecurityPolicy* policy);
  // Sends one service request and returns the response's fields after its header.
  base::Result<std::string> Service(const base::Context& ctx, uint32_t request_type, uint32_t response_type,
                                    const std::function<void(Writer&)>& fields,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // A context that also ends when the client closes.
  std::pair<base::Context, std::function<void()>> Bind(const base::Context& ctx);

  base::Status Establish(const base::Context& ctx);  // discovery, channel, session
  base::Result<EndpointDescription> SelectEndpoint(const base::Context& ctx);
  base::Status CreateSession(const base::Context& ctx, Session& s);
  base::Status ActivateSession(const base::Context& ctx, Session& s);
  base::Result<ExtensionObject> IdentityToken(const Session& s, SignatureData& token_signature);
  base::Status Recreate(const base::Context& ctx, Subscription& sub);
  // Moves subscriptions of a lost session onto the current one; the status
  // of each by id.
  base::Result<std::map<uint32_t, uint32_t>> TransferSubscriptions(const base::Context& ctx,
                                                                   const std::vector<uint32_t>& ids);
  // Brings a new session the old subscriptions: transferred when the server
  // still has them, made again otherwise.
  void RestoreSubscriptions(const base::Context& ctx, std::map<uint32_t, std::shared_ptr<Subscription>> subs);
  base::Result<std::vector<MonitoredItemCreateResult>> CreateItems(const base::Context& ctx, uint32_t subscription_id,
                                                                   const std::vector<MonitoredItemCreateRequest>& items,
                                                                   TimestampsToReturn ts);
  base::Status DeleteSubscription(const base::Context& ctx, uint32_t id);

  // Marks the connection over ch as lost (once), for the reconnect loop.
  void LoseConnection(const SecureChannel* ch, const base::Error& e);
  // Asks a connection that has been quiet for a while whether it still
  // works; returns when to look again.
  std::chrono::steady_clock::time_point CheckAlive();
  void ReconnectLoop();
  bool Recover();
  void PublishLoop();
  void HandlePublishResponse(std::string_view fields);
  base::Result<std::vector<ExtensionObject>> Republish(uint32_t sub_id, uint32_t sequence);
  // Hands a notification message to the subscription's queue; false when it
  // ended the subscription.
  bool Deliver(Subscription& sub, uint32_t sub_id, const std::vector<ExtensionObject>& data);
  void StartThreads();

  const ClientOptions options_;
  const SecurityPolicy* const policy_;
  std::string application_uri_;
  base::Context life_;
  std::function<void()> end_life_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<SecureChannel> channel_;
  std::optional<Session> session_;
  bool connected_ = false;
  bool broken_ = false;  // the channel or session was lost; the reconnect loop repairs it
  bool closing_ = false;
  bool threads_started_ = false;
  uint32_t next_handle_ = 1;
  std::map<uint32_t, std::shared_ptr<Subscription>> subscriptions_;  // by server id
  std::vector<SubscriptionAcknowledgement> acks_;
  std::thread publish_thread_;
  std::thread reconnect_thread_;
};

}  // namespace opcua
