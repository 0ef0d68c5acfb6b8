/*
 * Turns a ClientConfig into a Net-SNMP session and runs GET and GETBULK requests over it, handing
 * back plain C++ values. Build checks the protocols and derives the v3 keys; Open resolves the
 * host, probes a v3 agent, opens the handle and, for v3, discovers the engine and installs this
 * session's user. Get and GetBulk both end in Request, which encodes the OIDs, sends them and
 * decodes the reply, and which refuses to run before a successful Open. Clients share the
 * library's process-wide state behind Library(): opens and closes take that lock alone, v3
 * requests share it, v2c requests skip it.
 */
#include "internal/connectors/snmp/client.h"

// clang-format off: the library's headers need this order.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmpusm.h>
// clang-format on

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "internal/connectors/snmp/agent_probe.h"

// Exported by the library but not declared: the engine discovery it would
// otherwise run lazily inside the first request, with its lock-free user
// creation.
extern "C" int snmpv3_engineID_probe(struct session_list* slp, netsnmp_session* in_session);

namespace snmp {

namespace {

// Everything of Net-SNMP that is process-wide and that v3 sessions touch:
// the user list, the engine-time list, the set-up. Opens, closes and user
// replacements change them and hold the lock alone; v3 requests only read
// them and hold it shared, so v3 devices poll in parallel. A writer that
// waits keeps new readers out, so an open is never starved by busy polls.
class LibraryLock {
 public:
  // The four methods carry the standard names so that std::lock_guard and std::shared_lock can
  // drive this class.
  void lock() {
    std::unique_lock l(mu_);
    // Counted before the wait, so lock_shared turns new readers away while this writer waits for
    // the present ones to leave.
    ++writersWaiting_;
    cv_.wait(l, [&] { return !writing_ && readers_ == 0; });
    --writersWaiting_;
    writing_ = true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writing_ = false;
    // Readers and writers sleep on the same condition variable. Waking just one could pick a
    // reader that must go on waiting for a queued writer, and that writer would sleep on.
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    // Not recursive: a thread that holds the lock shared and asks again while a writer waits would
    // block for good, since the writer waits for that thread's first hold.
    cv_.wait(l, [&] { return !writing_ && writersWaiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    // Readers never wait for other readers, so only the last one out has anybody to wake.
    if (--readers_ == 0) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;         // guarded by mu_
  int writersWaiting_ = 0;  // guarded by mu_
  bool writing_ = false;    // guarded by mu_
};

// Built on first use, which the language makes thread-safe, and the one instance for the whole
// process.
LibraryLock& Library() {
  static LibraryLock lock;
  return lock;
}

// Once per process: no configuration files, no MIB files, no persistent
// state; the library's private folder is made and removed around its set-up.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec) / ("controller-snmp-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    const std::string d = dir.string();
    // The options have to be in place before init_snmp, the call that would otherwise go looking
    // for configuration and MIB files.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, d.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, d.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, d.c_str());
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
    // The library's own messages (missing MIB modules and the like) are
    // dropped: everything that matters comes back as an error value.
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
    init_snmp("controller");
    std::filesystem::remove_all(dir, ec);
  });
}

// A protocol's configured name with the library's OID for it. The id points at a static array of
// the library, so copies are cheap and nothing is freed; a null id means no protocol was chosen,
// which Open tests.
struct Protocol {
  const char* name;
  const oid* id;
  size_t len;
};

base::Result<Protocol> AuthProtocol(const std::string& name) {
  static const Protocol table[] = {
      {"MD5", usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)},
      {"SHA", usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)},
      {"SHA224", usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)},
      {"SHA256", usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)},
      {"SHA384", usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)},
      {"SHA512", usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)},
  };
  // The match is exact and case-sensitive: "SHA256" is found, "sha256" is refused.
  for (const auto& p : table) {
    if (name == p.name) return p;
  }
  return base::Failf("unknown v3 auth protocol {}", base::Quote(name));
}

// The names ending in C map to the library's Cisco variants, which have OIDs of their own, so
// AES256 and AES256C are not interchangeable.
base::Result<Protocol> PrivProtocol(const std::string& name) {
  static const Protocol table[] = {
      {"DES", usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)},
      {"AES", usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)},
      {"AES192", usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)},
      {"AES256", usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)},
      {"AES192C", usmAES192CiscoPrivProtocol, OID_LENGTH(usmAES192CiscoPrivProtocol)},
      {"AES256C", usmAES256CiscoPrivProtocol, OID_LENGTH(usmAES256CiscoPrivProtocol)},
  };
  for (const auto& p : table) {
    if (name == p.name) return p;
  }
  return base::Failf("unknown v3 priv protocol {}", base::Quote(name));
}

// For a session structure that never became a handle, as after a failed snmp_sess_open;
// SessionText does the same for an open handle. The library allocates the text and the caller
// frees it.
std::string LibraryText(netsnmp_session* s) {
  int liberr = 0, snmperr = 0;
  char* text = nullptr;
  snmp_error(s, &liberr, &snmperr, &text);
  std::string out = text ? text : "snmp error";
  free(text);
  return out;
}

// The library keeps one process-wide "detail" that it appends to the next
// error text, whoever set it; it is dropped before each v3 request so a
// text speaks of its own failure.
void DropStaleDetail() { (void)snmp_api_errstring(SNMPERR_GENERR); }

// Also hands the library's error code back through snmperr, so callers can tell a time-out from
// other failures without reading the text.
std::string SessionText(void* sess, int& snmperr) {
  int liberr = 0;
  char* text = nullptr;
  snmp_sess_error(sess, &liberr, &snmperr, &text);
  std::string out = text ? text : "snmp error";
  free(text);
  return out;
}

// The session's user as the library caches it, replaced by one made from
// this session's own keys (the library would keep the first keys it saw for
// this engine and name).
void ReplaceCachedUser(void* sess) {
  // The caller holds Library() exclusively, because this edits the process-wide user list.
  netsnmp_session* s = snmp_sess_session(sess);
  // Users are looked up by engine id and name, so this does nothing until discovery has filled in
  // the engine id.
  if (s == nullptr || s->securityEngineIDLen == 0 || s->securityName == nullptr) return;
  if (usmUser* u = usm_get_user(s->securityEngineID, s->securityEngineIDLen, s->securityName)) {
    // Unlinked from the list first, then freed; the other way round the list would point at freed
    // memory.
    usm_remove_user(u);
    usm_free_user(u);
  }
  // With this flag still set the library takes the user as already made and returns without
  // creating one.
  s->flags &= ~static_cast<u_long>(SNMP_FLAGS_USER_CREATED);
  usm_create_user_from_session(s);
}

Value Decode(const netsnmp_variable_list* v) {
  switch (v->type) {
    case ASN_INTEGER:
      return static_cast<int64_t>(*v->val.integer);
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      // The library keeps these 32-bit kinds in a long. The cast keeps the low 32 bits, so a
      // sign-extended -1 comes out as 4294967295.
      return Unsigned{static_cast<uint32_t>(*v->val.integer)};
    case ASN_COUNTER64:
      // The halves arrive in separate fields: high 1 and low 5 give 4294967296 + 5 = 4294967301.
      // The mask stops stray upper bits of low from reaching the high half.
      return Unsigned{(static_cast<uint64_t>(v->val.counter64->high) << 32) | (v->val.counter64->low & 0xffffffffu)};
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
    case ASN_OPAQUE_COUNTER64:
    case ASN_OPAQUE_U64:
      return Unsigned{(static_cast<uint64_t>(v->val.counter64->high) << 32) | (v->val.counter64->low & 0xffffffffu)};
    case ASN_OPAQUE_I64:
      // Put together unsigned and converted last, so high 0xffffffff with low 0xfffffff9 becomes
      // -7.
      return static_cast<int64_t>((static_cast<uint64_t>(v->val.counter64->high) << 32) |
                                  (v->val.counter64->low & 0xffffffffu));
    case ASN_OPAQUE_FLOAT:
      return static_cast<double>(*v->val.floatVal);
    case ASN_OPAQUE_DOUBLE:
      return *v->val.doubleVal;
#endif
    case ASN_OBJECT_ID:
      // val_len counts bytes, not components: 40 bytes at 8 each are 5 components.
      return FormatOID(reinterpret_cast<const uint64_t*>(v->val.objid), v->val_len / sizeof(oid));
    case ASN_IPADDRESS:
      // An address of any other length leaves the switch and is returned as raw bytes.
      if (v->val_len == 4) {
        const u_char* b = v->val.string;
        return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
      }
      break;
    case ASN_NULL:
      return std::monostate{};
    case SNMP_NOSUCHOBJECT:
      // The three exceptions are ordinary values of their varbind, so one missing OID does not
      // fail the others in the same reply.
      return Exception::NoSuchObject;
    case SNMP_NOSUCHINSTANCE:
      return Exception::NoSuchInstance;
    case SNMP_ENDOFMIBVIEW:
      return Exception::EndOfMibView;
    default:
      break;
  }
  // OCTET STRING, BITS, other Opaque: the bytes as sent.
  if (v->val.string == nullptr) return OctetString{};
  // The length is passed explicitly, so zero bytes inside the string survive.
  return OctetString{std::string(reinterpret_cast<const char*>(v->val.string), v->val_len)};
}

// OID arrays are reinterpreted between oid and uint64_t in Decode and Request; with another size
// those casts would read the wrong components.
static_assert(sizeof(oid) == sizeof(uint64_t), "oid components are 64-bit on this platform");

}  // namespace

// Defined here so that the header stays free of Net-SNMP types. It holds the keys as derived from
// the pass phrases, before they are localized to an engine, so Build can make them without knowing
// the agent. The defaults describe a session with neither authentication nor privacy.
struct Client::Keys {
  Protocol auth{};
  Protocol priv{};
  int level = SNMP_SEC_LEVEL_NOAUTH;
  u_char authKu[USM_AUTH_KU_LEN]{};
  size_t authKuLen = 0;
  u_char privKu[USM_PRIV_KU_LEN]{};
  size_t privKuLen = 0;
};

std::string_view ExceptionWord(Exception e) {
  switch (e) {
    case Exception::NoSuchObject: return "noSuchObject";
    case Exception::NoSuchInstance: return "noSuchInstance";
    case Exception::EndOfMibView: return "endOfMibView";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "exception";
}

std::string ErrorStatusWord(int64_t status) {
  static const char* words[] = {"noError",      "tooBig",      "noSuchName",        "badValue",
                                "readOnly",     "genErr",      "noAccess",          "wrongType",
                                "wrongLength",  "wrongEncoding", "wrongValue",      "noCreation",
                                "inconsistentValue", "resourceUnavailable", "commitFailed", "undoFailed",
                                "authorizationError", "notWritable", "inconsistentName"};
  // The status is the index into the table: 5 gives "genErr", 18 the last word, and 19 or a
  // negative number falls through to the numeric form.
  if (status >= 0 && status < static_cast<int64_t>(std::size(words))) return words[status];
  return fmt::format("errorStatus({})", status);
}

// ".1.3.6" and "1.3.6" both give {1, 3, 6}. One leading dot is optional; an empty text, "1..3" and
// "1." fail because each leaves an empty part.
base::Result<std::vector<uint64_t>> ParseOID(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  std::vector<uint64_t> out;
  while (true) {
    const size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    // from_chars takes no plus sign, so a single one is stripped here; "++1" still fails.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first character it cannot use, so "12x" is caught by the end check.
    // Components are limited to 32 bits although they are stored in 64.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n > 0xffffffffu) {
      return base::Failf("invalid oid {}", base::Quote(text));
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (out.size() > MAX_OID_LEN) return base::Failf("invalid oid {}", base::Quote(text));
  return out;
}

// The reverse of ParseOID, always with a leading dot: {1, 3, 6} gives ".1.3.6", and no components
// give an empty string.
std::string FormatOID(const uint64_t* ids, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), ".{}", ids[i]);
  return out;
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)), keys_(std::make_unique<Keys>()) {}

Client::~Client() { Close(); }

base::Result<std::unique_ptr<Client>> Client::Build(const ClientConfig& cfg) {
  // Comes first because the key derivation below already calls into the library.
  InitLibrary();
  std::unique_ptr<Client> c(new Client(cfg));
  // For v2c the USM settings are ignored altogether, even when they would be invalid.
  if (!cfg.V3) return c;
  Keys& k = *c->keys_;
  const V3Settings& u = cfg.USM;
  if (!u.AuthProtocol.empty()) {
    auto p = AuthProtocol(u.AuthProtocol);
    if (!p) return std::unexpected(p.error());
    k.auth = *p;
    k.level = SNMP_SEC_LEVEL_AUTHNOPRIV;
    // Goes in as the buffer's capacity and comes back as the key's real length.
    k.authKuLen = sizeof k.authKu;
    if (generate_Ku(k.auth.id, static_cast<u_int>(k.auth.len), reinterpret_cast<const u_char*>(u.AuthKey.data()),
                    u.AuthKey.size(), k.authKu, &k.authKuLen) != SNMPERR_SUCCESS) {
      return base::Fail("v3 auth key: cannot derive the key (a pass phrase needs at least 8 characters)");
    }
  }
  if (!u.PrivProtocol.empty()) {
    auto p = PrivProtocol(u.PrivProtocol);
    if (!p) return std::unexpected(p.error());
    // USM has no level with privacy alone. The name is looked up first, so an unknown privacy
    // protocol is reported before a missing authentication protocol.
    if (u.AuthProtocol.empty()) return base::Fail("v3 priv protocol needs an auth protocol");
    k.priv = *p;
    k.level = SNMP_SEC_LEVEL_AUTHPRIV;
    k.privKuLen = sizeof k.privKu;
    // The privacy key is derived with the authentication protocol's hash.
    if (generate_Ku(k.auth.id, static_cast<u_int>(k.auth.len), reinterpret_cast<const u_char*>(u.PrivKey.data()),
                    u.PrivKey.size(), k.privKu, &k.privKuLen) != SNMPERR_SUCCESS) {
      return base::Fail("v3 priv key: cannot derive the key (a pass phrase needs at least 8 characters)");
    }
  }
  return c;
}

base::Status Client::Open(const base::Context& ctx) {
  // An open session is kept as it is, broken or not; a fresh one needs Close first.
  if (session_) return {};
  netsnmp_session s;
  snmp_sess_init(&s);
  auto address = ResolveHost(cfg_.Target);
  if (!address) return std::unexpected(address.error());
  std::string peer = address->find(':') != std::string::npos ? fmt::format("udp6:[{}]:{}", *address, cfg_.Port)
                                                              : fmt::format("udp:{}:{}", *address, cfg_.Port);
  // The structure only borrows pointers into peer, community, user and context. These locals have
  // to outlive snmp_sess_open, which makes its own copies.
  s.peername = peer.data();
  // The library counts in microseconds, per attempt: 2000 ms becomes 2000000.
  s.timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(cfg_.Timeout).count());
  s.retries = cfg_.Retries;
  std::string community = cfg_.Community, user = cfg_.USM.User, context = cfg_.USM.ContextName;
  if (!cfg_.V3) {
    s.version = SNMP_VERSION_2c;
    s.community = reinterpret_cast<u_char*>(community.data());
    s.community_len = community.size();
  } else {
    const Keys& k = *keys_;
    s.version = SNMP_VERSION_3;
    s.securityModel = SNMP_SEC_MODEL_USM;
    s.securityName = user.data();
    s.securityNameLen = user.size();
    s.securityLevel = k.level;
    if (k.auth.id) {
      s.securityAuthProto = const_cast<oid*>(k.auth.id);
      s.securityAuthProtoLen = k.auth.len;
      std::memcpy(s.securityAuthKey, k.authKu, k.authKuLen);
      s.securityAuthKeyLen = k.authKuLen;
    }
    if (k.priv.id) {
      s.securityPrivProto = const_cast<oid*>(k.priv.id);
      s.securityPrivProtoLen = k.priv.len;
      std::memcpy(s.securityPrivKey, k.privKu, k.privKuLen);
      s.securityPrivKeyLen = k.privKuLen;
    }
    if (!context.empty()) {
      s.contextName = context.data();
      s.contextNameLen = context.size();
    }
  }
  // A v3 agent must answer before the library's discovery runs under its
  // lock; a v2c open sends nothing.
  if (cfg_.V3) {
    // An absent agent costs Timeout × (Retries + 1) here, by default 2 s × 4 = 8 s, and that wait
    // blocks no other client.
    if (auto st = ProbeAgent(ctx, *address, cfg_.Port, cfg_.Timeout, cfg_.Retries); !st) return st;
  }
  // Held to the end of the function, so no other v3 session can run between the discovery and the
  // replacement of the user.
  std::lock_guard lock(Library());
  void* h = snmp_sess_open(&s);
  if (h == nullptr) {
    if (s.s_snmp_errno == SNMPERR_TIMEOUT) return base::Failf("request timeout (after {} retries)", cfg_.Retries);
    return base::Fail(LibraryText(&s));
  }
  broken_ = false;
  if (cfg_.V3) {
    DropStaleDetail();
    netsnmp_session* ss = snmp_sess_session(h);
    if (snmpv3_engineID_probe(static_cast<session_list*>(h), ss) != 1) {
      int snmperr = 0;
      std::string text = SessionText(h, snmperr);
      // Closed directly: Close() would take the lock this thread already holds and wait for
      // itself, and session_ is not set yet.
      snmp_sess_close(h);
      // A discovery that fails without recording an error code is reported as a time-out as well.
      if (snmperr == SNMPERR_TIMEOUT || snmperr == 0) return base::Failf("request timeout (after {} retries)", cfg_.Retries);
      return base::Fail("engine discovery: " + text);
    }
    ReplaceCachedUser(h);
  }
  // Set last, so that after any failure IsOpen() stays false and Open can be tried again.
  session_ = h;
  return {};
}

void Client::Close() {
  if (!session_) return;
  std::lock_guard lock(Library());
  snmp_sess_close(session_);
  session_ = nullptr;
}

base::Result<Response> Client::Get(const std::vector<std::string>& oids) {
  // The limit itself is allowed: with MaxOids 60, 60 OIDs pass and 61 are refused before anything
  // is sent.
  if (static_cast<int>(oids.size()) > cfg_.MaxOids) {
    return base::Failf("oid count ({}) is greater than MaxOids ({})", oids.size(), cfg_.MaxOids);
  }
  return Request(SNMP_MSG_GET, oids, 0, 0);
}

base::Result<Response> Client::GetBulk(const std::string& oid, int nonRepeaters, int maxRepetitions) {
  return Request(SNMP_MSG_GETBULK, {oid}, nonRepeaters, maxRepetitions);
}

base::Result<Response> Client::Request(int command, const std::vector<std::string>& oids, int nonRepeaters,
                                       int maxRepetitions) {
  if (!session_) return base::Fail("snmp: not connected");
  netsnmp_pdu* pdu = snmp_pdu_create(command);
  if (command == SNMP_MSG_GETBULK) {
    pdu->non_repeaters = nonRepeaters;
    pdu->max_repetitions = maxRepetitions;
  }
  for (const auto& text : oids) {
    auto ids = ParseOID(text);
    if (!ids) {
      // Until it is handed to the library the PDU is ours, so a bad OID has to free it.
      snmp_free_pdu(pdu);
      return std::unexpected(ids.error());
    }
    snmp_add_null_var(pdu, reinterpret_cast<const oid*>(ids->data()), ids->size());
  }
  netsnmp_pdu* resp = nullptr;
  int status;
  int snmperr = 0;
  std::string error;
  {
    // v2c sessions share nothing of the library's; v3 ones read its USM.
    std::shared_lock<LibraryLock> lock;
    if (cfg_.V3) {
      lock = std::shared_lock(Library());
      DropStaleDetail();
    }
    // From here on the library owns pdu, whatever the outcome, which is why no path below frees
    // it.
    status = snmp_sess_synch_response(session_, pdu, &resp);
    // Read while the lock is still held, because the text can include the process-wide detail.
    if (status == STAT_ERROR) error = SessionText(session_, snmperr);
  }
  if (status != STAT_SUCCESS || resp == nullptr) {
    if (resp) snmp_free_pdu(resp);
    broken_ = true;
    if (status == STAT_TIMEOUT || snmperr == SNMPERR_TIMEOUT) {
      return base::Failf("request timeout (after {} retries)", cfg_.Retries);
    }
    return base::Fail(error.empty() ? "snmp: no response" : error);
  }
  Response out;
  // An error status from the agent is not a failure here: the caller gets a Response and has to
  // look at ErrorStatus.
  out.ErrorStatus = resp->errstat;
  out.ErrorIndex = resp->errindex;
  for (netsnmp_variable_list* v = resp->variables; v; v = v->next_variable) {
    out.VarBinds.push_back({FormatOID(reinterpret_cast<const uint64_t*>(v->name), v->name_length), Decode(v)});
  }
  // Names and values were copied out above, so nothing in out points into the reply.
  snmp_free_pdu(resp);
  return out;
}

}  // namespace snmp
