// The service messages this client sends and receives, with their codecs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/opcua/binary.h"
#include "internal/opcua/types.h"

namespace opcua {

// Numeric ids of the binary encodings of the messages and structures.
namespace id {
// Can arrive in place of the expected response, so ServiceOn tests for it before it compares
// types.
constexpr uint32_t kServiceFault = 397;
constexpr uint32_t kGetEndpointsRequest = 428, kGetEndpointsResponse = 431;
constexpr uint32_t kOpenSecureChannelRequest = 446, kOpenSecureChannelResponse = 449;
constexpr uint32_t kCloseSecureChannelRequest = 452;
constexpr uint32_t kCreateSessionRequest = 461, kCreateSessionResponse = 464;
constexpr uint32_t kActivateSessionRequest = 467, kActivateSessionResponse = 470;
constexpr uint32_t kCloseSessionRequest = 473, kCloseSessionResponse = 476;
constexpr uint32_t kReadRequest = 631, kReadResponse = 634;
constexpr uint32_t kWriteRequest = 673, kWriteResponse = 676;
constexpr uint32_t kCallRequest = 712, kCallResponse = 715;
constexpr uint32_t kCreateMonitoredItemsRequest = 751, kCreateMonitoredItemsResponse = 754;
constexpr uint32_t kCreateSubscriptionRequest = 787, kCreateSubscriptionResponse = 790;
constexpr uint32_t kPublishRequest = 826, kPublishResponse = 829;
constexpr uint32_t kRepublishRequest = 832, kRepublishResponse = 835;
constexpr uint32_t kTransferSubscriptionsRequest = 841, kTransferSubscriptionsResponse = 844;
constexpr uint32_t kDeleteSubscriptionsRequest = 847, kDeleteSubscriptionsResponse = 850;
// The ids here and on the next line name bodies carried inside extension objects, not whole
// service messages.
constexpr uint32_t kAnonymousIdentityToken = 321, kUserNameIdentityToken = 324, kX509IdentityToken = 327;
constexpr uint32_t kDataChangeNotification = 811, kStatusChangeNotification = 820, kEventNotificationList = 916;
}  // namespace id

// The Value attribute, which ReadValueId and WriteValue address unless told otherwise.
constexpr uint32_t kAttributeValue = 13;
// Server_ServerStatus_State: read to learn whether a quiet server still answers.
constexpr uint32_t kServerStatusStateNode = 2259;

// The numbers of these enums are the protocol's own and go over the wire, so they must not be
// renumbered.
enum class TimestampsToReturn : uint32_t { kSource = 0, kServer = 1, kBoth = 2, kNeither = 3 };
enum class MonitoringMode : uint32_t { kDisabled = 0, kSampling = 1, kReporting = 2 };
// DecodeEndpointDescription casts whatever number the server sent, so a switch on this type has to
// cope with values outside the four.
enum class UserTokenType : uint32_t { kAnonymous = 0, kUserName = 1, kCertificate = 2, kIssuedToken = 3 };

// Holds what varies between requests; EncodeRequestHeader fills the remaining slots with zero,
// null or an empty object.
struct RequestHeader {
  NodeId auth_token;
  DateTime timestamp;
  uint32_t request_handle = 0;
  uint32_t timeout_hint_ms = 0;
};

struct ResponseHeader {
  DateTime timestamp;
  uint32_t request_handle = 0;
  // Judges the call as a whole. Single items can still fail under a good header, so per-item
  // results need a check of their own.
  uint32_t service_result = 0;
};

struct ApplicationDescription {
  std::string application_uri;
  std::string product_uri;
  LocalizedText application_name;
  uint32_t application_type = 0;  // 0 server, 1 client
  std::string gateway_server_uri;
  std::string discovery_profile_uri;
  std::vector<std::string> discovery_urls;
};

struct UserTokenPolicy {
  std::string policy_id;
  UserTokenType token_type = UserTokenType::kAnonymous;
  std::string issued_token_type;
  std::string issuer_endpoint_url;
  // Empty means that the security policy of the endpoint itself applies to the token.
  std::string security_policy_uri;
};

struct EndpointDescription {
  std::string endpoint_url;
  ApplicationDescription server;
  // Raw bytes, possibly with zeros among them, so rely on size() and not on a terminator.
  std::string server_certificate;
  // 1 is none, 2 is sign, 3 is sign and encrypt; 0 is the invalid mode.
  uint32_t security_mode = 0;
  std::string security_policy_uri;
  std::vector<UserTokenPolicy> user_identity_tokens;
  std::string transport_profile_uri;
  uint8_t security_level = 0;
};

struct ReadValueId {
  NodeId node_id;
  uint32_t attribute_id = kAttributeValue;
  // A range such as "0:3" picks elements 0 to 3 of an array; empty stands for the whole value and
  // is encoded as null.
  std::string index_range;
  QualifiedName data_encoding;
};

struct WriteValue {
  NodeId node_id;
  uint32_t attribute_id = kAttributeValue;
  std::string index_range;
  DataValue value;
};

struct WriteRequest {
  std::vector<WriteValue> nodes_to_write;
};
// results[i] belongs to nodes_to_write[i]; the response names no nodes, so the order of the
// request is needed to tell which write failed.
struct WriteResponse {
  ResponseHeader header;
  std::vector<StatusCode> results;
};

struct ReadRequest {
  // In milliseconds; 0 asks the server for a fresh value rather than a cached one.
  double max_age = 0;
  TimestampsToReturn timestamps = TimestampsToReturn::kBoth;
  std::vector<ReadValueId> nodes_to_read;
};
struct ReadResponse {
  ResponseHeader header;
  std::vector<DataValue> results;
};

struct CallMethodRequest {
  NodeId object_id;
  NodeId method_id;
  std::vector<Variant> input_arguments;
};
// input_argument_results follows the order of the input arguments and helps to find the one that
// was refused when status is bad.
struct CallMethodResult {
  StatusCode status;
  std::vector<StatusCode> input_argument_results;
  std::vector<Variant> output_arguments;
};

struct MonitoredItemCreateRequest {
  ReadValueId item;
  MonitoringMode mode = MonitoringMode::kReporting;
  // Chosen by the client and sent back in each MonitoredItemNotification. Two items of one
  // subscription sharing a handle could not be told apart.
  uint32_t client_handle = 0;
  double sampling_interval_ms = 1000;
  // With the defaults, one sample a second and ten places, about ten seconds of changes fit before
  // the oldest is dropped.
  uint32_t queue_size = 10;
  bool discard_oldest = true;
};
struct MonitoredItemCreateResult {
  StatusCode status;
  uint32_t monitored_item_id = 0;
  // What the server settled on, which may differ from the interval asked for; the same goes for
  // the queue size below.
  double revised_sampling_interval_ms = 0;
  uint32_t revised_queue_size = 0;
};

struct MonitoredItemNotification {
  uint32_t client_handle = 0;
  DataValue value;
};

// Tells the server that a notification message has arrived, so that it need not keep it for a
// republish.
struct SubscriptionAcknowledgement {
  uint32_t subscription_id = 0;
  uint32_t sequence_number = 0;
};

struct SignatureData {
  std::string algorithm;
  std::string signature;
};

// Each message is written as its encoding id followed by its fields.
void EncodeRequestHeader(Writer& w, const RequestHeader& h);
ResponseHeader DecodeResponseHeader(Reader& r);
void EncodeApplicationDescription(Writer& w, const ApplicationDescription& a);
ApplicationDescription DecodeApplicationDescription(Reader& r);
EndpointDescription DecodeEndpointDescription(Reader& r);
void EncodeSignatureData(Writer& w, const SignatureData& s);

void EncodeWriteValue(Writer& w, const WriteValue& v);
void EncodeReadValueId(Writer& w, const ReadValueId& v);
void EncodeCallMethodRequest(Writer& w, const CallMethodRequest& c);
CallMethodResult DecodeCallMethodResult(Reader& r);
void EncodeMonitoredItemCreateRequest(Writer& w, const MonitoredItemCreateRequest& m);
MonitoredItemCreateResult DecodeMonitoredItemCreateResult(Reader& r);

// Encodes an ExtensionObject with a binary body made by `body`.
template <class F>
ExtensionObject MakeExtensionObject(uint32_t type_id, F&& body) {
  // The body gets a writer of its own, so its bytes are complete before they are wrapped. The type
  // id is placed in namespace 0, which suits the ids listed above but not vendor types.
  Writer w;
  body(w);
  return ExtensionObject{NodeId::Numeric(0, type_id), ExtensionObject::kBinary, w.Take()};
}

}  // namespace opcua
