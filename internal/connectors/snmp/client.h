// An SNMP v2c or v3 client over Net-SNMP's single-session API: one UDP
// session to one agent, GET and GETBULK requests with the session's time-out
// and retries, and values decoded into our own types so nothing of the
// library leaks past this file.
//
// Net-SNMP keeps v3 users, engine times and its set-up process-wide and is
// not safe for concurrent v3 use; this file guards those with one lock of
// its own (v3 sessions' opens, requests and closes hold it; v2c requests
// run freely). A v3 open replaces any cached user of the same engine and
// name with this session's keys, so a wrong password after a right one is
// refused instead of riding on the old keys.
//
// Thread rules: one Client is used by one thread at a time (the device's
// LockedSNMPClient sees to that); different Clients run in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace snmp {

struct V3Settings {
  std::string User;
  std::string AuthProtocol;  // normalized (validate.h): "", MD5, SHA, SHA224 ... SHA512
  std::string AuthKey;       // pass phrase
  std::string PrivProtocol;  // normalized: "", DES, AES, AES192, AES256, AES192C, AES256C
  std::string PrivKey;       // pass phrase
  std::string ContextName;
};

struct ClientConfig {
  std::string Target;  // host name or address; an IPv6 address without brackets
  uint16_t Port = 161;
  bool V3 = false;
  std::string Community;
  V3Settings USM;
  std::chrono::milliseconds Timeout{2000};  // per attempt
  int Retries = 3;                          // further attempts after a time-out
  int MaxOids = 60;                         // per GET
};

// Values as the agent sent them.
struct OctetString {
  std::string bytes;
};
struct Unsigned {  // Counter32, Gauge32, TimeTicks, Unsigned32, Counter64
  uint64_t value = 0;
};
enum class Exception { NoSuchObject, NoSuchInstance, EndOfMibView };
// Null, INTEGER, unsigned kinds, Opaque floats, OBJECT IDENTIFIER and
// IpAddress as text, OCTET STRING (and BITS, other Opaque) as bytes, the
// three exceptions.
using Value = std::variant<std::monostate, int64_t, Unsigned, double, std::string, OctetString, Exception>;

struct VarBind {
  std::string OID;  // dotted, with a leading "."
  Value Val;
};

struct Response {
  int64_t ErrorStatus = 0;
  int64_t ErrorIndex = 0;
  std::vector<VarBind> VarBinds;
};

// "noSuchObject", "noSuchInstance", "endOfMibView".
std::string_view ExceptionWord(Exception e);
// The SNMP error status word: "tooBig", "noSuchName", "genErr", ... ("errorStatus(%d)" beyond the table).
std::string ErrorStatusWord(int64_t status);

// The OID's components: "invalid oid %q" for what cannot be encoded.
base::Result<std::vector<uint64_t>> ParseOID(std::string_view text);
std::string FormatOID(const uint64_t* ids, size_t n);

class Client {
 public:
  // Checks the settings and derives the v3 keys; opens nothing. "unknown v3
  // auth protocol %q", "unknown v3 priv protocol %q", key derivation errors.
  static base::Result<std::unique_ptr<Client>> Build(const ClientConfig& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the UDP session (for v3 also discovers the agent's engine, which
  // waits for the agent until ctx ends). Fails with the library's text or
  // the time-out's.
  base::Status Open(const base::Context& ctx);
  bool IsOpen() const { return session_ != nullptr; }
  // True after a request of this session timed out or failed in the
  // library (not for our own refusals of what cannot be sent): a v3
  // session may then hold an engine time the agent no longer accepts.
  bool Broken() const { return broken_; }
  void Close();

  // One GET of all the OIDs: "oid count (%d) is greater than MaxOids (%d)",
  // "request timeout (after %d retries)", the library's error texts.
  base::Result<Response> Get(const std::vector<std::string>& oids);
  // One GETBULK from oid.
  base::Result<Response> GetBulk(const std::string& oid, int nonRepeaters, int maxRepetitions);

  const ClientConfig& config() const { return cfg_; }

 private:
  explicit Client(ClientConfig cfg);
  base::Result<Response> Request(int command, const std::vector<std::string>& oids, int nonRepeaters,
                                 int maxRepetitions);

  ClientConfig cfg_;
  struct Keys;
  std::unique_ptr<Keys> keys_;
  void* session_ = nullptr;  // Net-SNMP single-session handle
  bool broken_ = false;
};

}  // namespace snmp
