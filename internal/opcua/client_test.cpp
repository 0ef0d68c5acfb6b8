/*
 * Drives the OPC UA client end to end: reads, writes, method calls, logins, subscriptions,
 * reconnection, token renewal and time-outs. ClientTest runs its cases against one server started
 * for the whole suite, so a test that changes a node writes the old value back. OwnServerTest
 * cases start a server of their own because they restart it, pause it or give it special
 * certificates, and ClientTimeoutTest needs only a bare TCP port. Subscription tests follow one
 * path: Subscribe, Monitor, then notifications popped from a queue, either directly with
 * DrainUntil or on a thread by CounterLog, whose values go to ExpectEveryValueOnceInOrder.
 */
#include "internal/opcua/client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/opcua/nodeid.h"
#include "internal/opcua/status.h"
#include "internal/opcua/tcp_proxy.h"
#include "internal/opcua/testing.h"

namespace opcua {
namespace {

using namespace std::chrono_literals;

NodeId Node(const char* text) { return ParseNodeId(text).value(); }

ReadValueId ValueOf(const char* node) {
  ReadValueId r;
  r.node_id = Node(node);
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test and only records what went wrong: skip_ when the
  // environment cannot run the server, start_error_ when the server failed to start. SetUp turns
  // the first into a skip and the second into a failure of each test.
  static void SetUpTestSuite() {
    std::string why;
    if (!testing::NodeAvailable(why)) {
      skip_ = why;
      return;
    }
    auto s = testing::TestServer::Start();
    if (!s) {
      start_error_ = s.error().Text();
      return;
    }
    // The suite outlives any single object here, so ownership goes into raw static pointers that
    // TearDownTestSuite deletes.
    server_ = std::move(*s).release();
    cert_ = new testing::TestCertificate(testing::MakeCertificate("urn:controller:test-client"));
  }
  // Also runs after a skipped or failed start, when both pointers are still null and delete does
  // nothing.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete cert_;
    cert_ = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the assertion below is reached only when a server was
    // expected. After either a skip or a fatal failure here gtest does not run the test body,
    // which may therefore use server_ and cert_ unchecked.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_) << start_error_;
  }

  // The certificate and key are filled in even for policy None, because a certificate identity
  // signs with them on an open channel too. The short reconnect interval keeps tests from waiting
  // out the default of five seconds.
  ClientOptions Options(const std::string& policy = "None", SecurityMode mode = SecurityMode::kNone) {
    ClientOptions o;
    o.endpoint_url = server_->Url();
    o.security_policy = policy;
    o.security_mode = mode;
    o.client_cert_der = cert_->der;
    o.client_key = cert_->key;
    o.reconnect_interval = 200ms;
    return o;
  }

  // Creates and connects in one go. ASSERT macros need a function returning void, so failures are
  // recorded with EXPECT and reported to the caller as a null pointer; callers must check it with
  // ASSERT_TRUE before using the client.
  std::shared_ptr<Client> Connected(ClientOptions o) {
    auto c = Client::Create(std::move(o));
    // gtest evaluates the streamed message only when the check fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return nullptr;
    auto st = (*c)->Connect(base::Context::Background());
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    if (!st) return nullptr;
    return *c;
  }

  static inline std::string skip_;
  static inline std::string start_error_;
  static inline testing::TestServer* server_ = nullptr;
  static inline testing::TestCertificate* cert_ = nullptr;
};

// A failed call, an empty result list or a result without a value all give an empty Variant, so
// the caller's comparison fails instead of the test dereferencing something absent.
Variant ReadValue(Client& c, const char* node) {
  ReadRequest req;
  req.nodes_to_read.push_back(ValueOf(node));
  auto res = c.Read(base::Context::Background(), req);
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  if (!res || res->results.empty() || !res->results[0].value) return Variant();
  return *res->results[0].value;
}

// Returns the node's own status code. 0xFFFFFFFF stands for a call that failed or brought no
// result, so it cannot be mistaken for kGood.
uint32_t WriteValue(Client& c, const char* node, Variant v) {
  WriteRequest req;
  // The namespace is spelled out because inside this function the plain name WriteValue finds the
  // function, which hides the struct.
  opcua::WriteValue wv;
  wv.node_id = Node(node);
  wv.value.value = std::move(v);
  req.nodes_to_write.push_back(wv);
  auto res = c.Write(base::Context::Background(), req);
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  if (!res || res->results.empty()) return 0xFFFFFFFF;
  return res->results[0].code;
}

TEST_F(ClientTest, ReadsOverAnUnsecuredChannel) {
  auto c = Connected(Options());
  ASSERT_TRUE(c);
  ReadRequest req;
  req.nodes_to_read.push_back(ValueOf("ns=1;s=Int32"));
  req.nodes_to_read.push_back(ValueOf("ns=1;s=String"));
  auto res = c->Read(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  ASSERT_EQ(res->results.size(), 2u);
  // These are the values the server starts with. They hold in any test order only because tests
  // that write to the two nodes put them back.
  EXPECT_EQ(res->results[0].value->scalar, Scalar(int32_t{-123456}));
  EXPECT_EQ(res->results[1].value->scalar, Scalar(std::string("hello")));
  c->Close();
}

TEST_F(ClientTest, ConnectsWithEveryPolicyAndMode) {
  struct Case {
    const char* policy;
    SecurityMode mode;
  };
  const Case cases[] = {
      {"None", SecurityMode::kNone},
      {"Basic128Rsa15", SecurityMode::kSign},
      {"Basic128Rsa15", SecurityMode::kSignAndEncrypt},
      {"Basic256", SecurityMode::kSign},
      {"Basic256", SecurityMode::kSignAndEncrypt},
      {"Basic256Sha256", SecurityMode::kSign},
      {"Basic256Sha256", SecurityMode::kSignAndEncrypt},
  };
  // Larger than one chunk both ways, so chunking and reassembly run under
  // each policy's signing and padding.
  std::string big(200000, 'x');
  // A repeating alphabet instead of one letter makes misplaced data visible: index 0 is 'a', 25 is
  // 'z', 26 is 'a' again, so a piece lost or shifted by anything but a multiple of 26 changes the
  // string.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.policy, SecurityModeName(c.mode)));
    auto client = Connected(Options(c.policy, c.mode));
    ASSERT_TRUE(client);
    EXPECT_EQ(ReadValue(*client, "ns=1;s=Double"), Variant(3.25));
    EXPECT_EQ(WriteValue(*client, "ns=1;s=String", Variant(big)), status::kGood);
    EXPECT_EQ(ReadValue(*client, "ns=1;s=String"), Variant(big));
    // Puts back the value that ReadsOverAnUnsecuredChannel expects and that the next policy starts
    // from.
    EXPECT_EQ(WriteValue(*client, "ns=1;s=String", Variant(std::string("hello"))), status::kGood);
    client->Close();
  }
}

TEST_F(ClientTest, WritesAndReadsBackEveryBuiltInType) {
  auto c = Connected(Options());
  ASSERT_TRUE(c);
  struct Case {
    const char* node;
    Variant value;
  };
  // Values sit at the edges where a conversion would show. -9007199254740993 is -(2^53 + 1), which
  // a double cannot hold; -1.0e-300 is lost in a float; the DateTime ends in a whole number of 100
  // ns ticks, the finest step the type carries. The ByteString gets an explicit length of 3
  // because it begins with a zero byte, where a C string would end.
  const Case cases[] = {
      {"ns=1;s=Bool", Variant(false)},
      {"ns=1;s=SByte", Variant(int8_t{-100})},
      {"ns=1;s=Byte", Variant(uint8_t{255})},
      {"ns=1;s=Int16", Variant(int16_t{-32768})},
      {"ns=1;s=UInt16", Variant(uint16_t{65535})},
      {"ns=1;s=Int32", Variant(int32_t{2147483647})},
      {"ns=1;s=UInt32", Variant(uint32_t{4294967295u})},
      {"ns=1;s=Int64", Variant(int64_t{-9007199254740993})},
      {"ns=1;s=UInt64", Variant(uint64_t{18446744073709551615u})},
      {"ns=1;s=Float", Variant(0.25f)},
      {"ns=1;s=Double", Variant(-1.0e-300)},
      {"ns=1;s=String", Variant(std::string("grüße ✓"))},
      {"ns=1;s=DateTime", Variant(DateTime::FromUnixNanos(1700000000123456700))},
      {"ns=1;s=ByteString", Variant(ByteString{std::string("\x00\xff\x10", 3)})},
      {"ns=1;s=LocalizedText", Variant(LocalizedText{"de", "Hallo"})},
      {"ns=1;s=Int32Array", Variant::Array(VariantType::kInt32, {int32_t{7}, int32_t{8}, int32_t{9}})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.node);
    // Read before the write, since this is the only record of what has to be restored.
    Variant original = ReadValue(*c, tc.node);
    EXPECT_EQ(WriteValue(*c, tc.node, tc.value), status::kGood);
    EXPECT_EQ(ReadValue(*c, tc.node), tc.value);
    EXPECT_EQ(WriteValue(*c, tc.node, original), status::kGood);  // other tests share the server
  }
  // The server's refusals come back as per-node status codes.
  EXPECT_EQ(WriteValue(*c, "ns=1;s=ReadOnly", Variant(int32_t{5})), 0x803B0000u);  // BadNotWritable
  EXPECT_EQ(WriteValue(*c, "ns=1;s=Int32", Variant(std::string("five"))), 0x80740000u);  // BadTypeMismatch
  // Here the Write call itself succeeds; the refusal sits in the result for the node. A failed
  // call would have given 0xFFFFFFFF and a test failure inside WriteValue.
  EXPECT_EQ(WriteValue(*c, "ns=1;s=Missing", Variant(int32_t{5})), status::kBadNodeIdUnknown);
  c->Close();
}

TEST_F(ClientTest, CallsAMethodWithInputsAndOutputs) {
  auto c = Connected(Options("Basic256Sha256", SecurityMode::kSignAndEncrypt));
  ASSERT_TRUE(c);
  CallMethodRequest req;
  req.object_id = Node("ns=1;s=Test");
  req.method_id = Node("ns=1;s=Add");
  // The method returns two outputs for 2.5 and 4.0: the sum 6.5 as a number and the text
  // "sum=6.5", so both the count and the order of the outputs are checked.
  req.input_arguments = {Variant(2.5), Variant(4.0)};
  auto res = c->Call(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status.code, status::kGood);
  ASSERT_EQ(res->output_arguments.size(), 2u);
  EXPECT_EQ(res->output_arguments[0], Variant(6.5));
  EXPECT_EQ(res->output_arguments[1], Variant(std::string("sum=6.5")));

  // A string where a number belongs. The service call still succeeds, so res holds a value, and
  // the refusal is found in the method's own status. An unknown method, tried next, is reported
  // the same way.
  req.input_arguments = {Variant(std::string("x")), Variant(1.0)};
  res = c->Call(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(IsBad(res->status.code)) << StatusName(res->status.code);

  req.method_id = Node("ns=1;s=NoSuchMethod");
  req.input_arguments = {};
  res = c->Call(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(IsBad(res->status.code)) << StatusName(res->status.code);
  c->Close();
}

TEST_F(ClientTest, LogsInWithEachIdentity) {
  struct Case {
    const char* name;
    const char* policy;
    SecurityMode mode;
    Identity identity;
    bool ok;
  };
  Identity user{Identity::Kind::kUserName, "operator", "secret-pass"};
  Identity wrong{Identity::Kind::kUserName, "operator", "wrong"};
  Identity cert{Identity::Kind::kCertificate, "", ""};
  // The ok flag says whether Connect as a whole must succeed: the identity is presented while the
  // session is being activated, so a wrong password makes Connect fail and not some later call.
  const Case cases[] = {
      {"anonymous", "None", SecurityMode::kNone, Identity{}, true},
      {"user name on an open channel", "None", SecurityMode::kNone, user, true},
      {"user name on an encrypted channel", "Basic256Sha256", SecurityMode::kSignAndEncrypt, user, true},
      {"user name on a signed Basic128Rsa15 channel", "Basic128Rsa15", SecurityMode::kSign, user, true},
      {"wrong password", "Basic256Sha256", SecurityMode::kSign, wrong, false},
      {"certificate", "Basic256Sha256", SecurityMode::kSignAndEncrypt, cert, true},
      {"certificate on an open channel", "None", SecurityMode::kNone, cert, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientOptions o = Options(tc.policy, tc.mode);
    o.identity = tc.identity;
    auto c = Client::Create(o);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto st = (*c)->Connect(base::Context::Background());
    // Not an ASSERT, so a wrong outcome in one row still lets the remaining identities run.
    EXPECT_EQ(st.has_value(), tc.ok) << (st ? "connected" : st.error().Text());
    if (st) {
      // Shows that the activated session can really be used. The type is enough here; the value is
      // not what this test is about.
      EXPECT_EQ(ReadValue(**c, "ns=1;s=Int16").type, VariantType::kInt16);
    }
    (*c)->Close();
  }
}

// Takes notifications until pred is satisfied or the queue closes; the
// context only guards against a hang.
template <class Pred>
bool DrainUntil(NotificationQueue& q, Pred pred) {
  // Each notification is popped, so what pred has seen is gone for a later call on the same queue.
  // A time-out and a closed queue both give false; a caller that expects closing asks q.Closed()
  // afterwards to tell them apart.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  while (true) {
    auto n = q.Pop(ctx);
    if (!n || !*n) return false;
    if (pred(**n)) return true;
  }
}

// Samples every 50 ms, twice as often as the server's counter moves, so that under normal load no
// step of the counter is folded into the next.
MonitoredItemCreateRequest Item(const char* node, uint32_t handle) {
  MonitoredItemCreateRequest m;
  m.item = ValueOf(node);
  m.client_handle = handle;
  m.sampling_interval_ms = 50;
  m.queue_size = 10;
  return m;
}

TEST_F(ClientTest, SubscriptionDeliversDataChangesUntilCancelled) {
  auto c = Connected(Options("Basic256", SecurityMode::kSignAndEncrypt));
  ASSERT_TRUE(c);
  auto q = std::make_shared<NotificationQueue>(32);
  SubscriptionParameters params;
  params.publishing_interval_ms = 100;
  auto sub = c->Subscribe(base::Context::Background(), params, q);
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  // Results come back in the order of the items. One unknown node is refused in its own entry
  // while its two neighbours are still monitored.
  auto results = (*sub)->Monitor(base::Context::Background(),
                                 {Item("ns=1;s=Counter", 1), Item("ns=1;s=Missing", 2), Item("ns=1;s=Int16", 3)});
  ASSERT_TRUE(results.has_value()) << results.error().Text();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].status.code, status::kGood);
  EXPECT_EQ((*results)[1].status.code, status::kBadNodeIdUnknown);
  EXPECT_EQ((*results)[2].status.code, status::kGood);

  // The counter moves every 100 ms; the Int16 reports its value once; the
  // refused item never reports.
  std::vector<uint32_t> counts;
  // stamped starts out true and is and-ed with each item, so a single missing timestamp turns it
  // false for good; the two saw flags work the other way round.
  bool saw_int16 = false, saw_refused = false, stamped = true;
  EXPECT_TRUE(DrainUntil(*q, [&](const Notification& n) {
    EXPECT_EQ(n.kind, Notification::Kind::kDataChange);
    for (const auto& item : n.items) {
      stamped = stamped && item.value.source_timestamp && item.value.server_timestamp;
      if (item.client_handle == 1) counts.push_back(std::get<uint32_t>(item.value.value->scalar));
      if (item.client_handle == 2) saw_refused = true;
      if (item.client_handle == 3) saw_int16 = true;
    }
    // Four counter values prove repeated delivery, and the Int16 has to turn up as well, since its
    // first report may arrive in a different message from the counter's.
    return counts.size() >= 4 && saw_int16;
  }));
  EXPECT_FALSE(saw_refused);
  EXPECT_TRUE(stamped);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  // is_sorted also accepts equal neighbours, so this line is what proves that the counter moved.
  EXPECT_LT(counts.front(), counts.back());

  // A write shows up as a change of the written item.
  EXPECT_EQ(WriteValue(*c, "ns=1;s=Int16", Variant(int16_t{4321})), status::kGood);
  EXPECT_TRUE(DrainUntil(*q, [&](const Notification& n) {
    for (const auto& item : n.items)
      if (item.client_handle == 3 && item.value.value == Variant(int16_t{4321})) return true;
    return false;
  }));
  // Restores the node for the other tests. It also produces one more notification, which the drain
  // below swallows.
  EXPECT_EQ(WriteValue(*c, "ns=1;s=Int16", Variant(int16_t{-1600})), status::kGood);

  ASSERT_TRUE((*sub)->Cancel(base::Context::Background()).has_value());
  // A predicate that always says no reads off everything left over, so false comes back only when
  // the queue closes or the 30 s run out. The Closed check that follows rules out the time-out.
  EXPECT_FALSE(DrainUntil(*q, [](const Notification&) { return false; }));  // closed
  EXPECT_TRUE(q->Closed());
  c->Close();
}

// The counter's values (client handle 1) as they come off the queue.
class CounterLog {
 public:
  // The thread is started in the constructor's body, when the queue, the mutex and the vector it
  // uses already exist; reader_ is declared last for the same reason.
  explicit CounterLog(std::shared_ptr<NotificationQueue> q) : q_(std::move(q)) {
    reader_ = std::thread([this] {
      while (true) {
        // Waits without a deadline, so only the queue can end the thread. The lock is taken after
        // Pop returns; held across the wait, it would block Values() until the next message.
        auto n = q_->Pop(base::Context::Background());
        if (!n || !*n) return;
        std::lock_guard lock(mu_);
        for (const auto& item : (*n)->items)
          if (item.client_handle == 1 && item.value.value) values_.push_back(std::get<uint32_t>(item.value.value->scalar));
      }
    });
  }
  ~CounterLog() {
    // Must come before the join: the reader may be blocked in Pop and wakes only when the queue
    // closes.
    q_->Close();
    reader_.join();
  }
  std::vector<uint32_t> Values() {
    // Hands out a copy made under the lock, so callers can walk the values while the reader goes
    // on appending.
    std::lock_guard lock(mu_);
    return values_;
  }
  // Waits until the counter has moved n steps past from.
  bool WaitPast(uint32_t from, uint32_t n, std::chrono::milliseconds within = 30s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto v = Values();
      // With from = 50 and n = 20 this waits for a value of at least 70. It compares counter
      // values and does not count notifications, so lost values do not hold it up;
      // ExpectEveryValueOnceInOrder finds those.
      if (!v.empty() && v.back() >= from + n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  uint32_t Last() {
    auto v = Values();
    // 0 means nothing has arrived yet, so call this only after a WaitPast has succeeded.
    return v.empty() ? 0 : v.back();
  }

 private:
  std::shared_ptr<NotificationQueue> q_;
  std::mutex mu_;
  std::vector<uint32_t> values_;
  std::thread reader_;
};

// Each value once and in order. The server folds changes that come closer
// than the sampling interval (a busy machine delays its timers), so a step
// of two is not a loss; an outage of a second would leave a gap of ten.
void ExpectEveryValueOnceInOrder(const std::vector<uint32_t>& values) {
  ASSERT_FALSE(values.empty());
  // For example 41, 42, 44 passes. 42, 42 fails the first check as a duplicate, and 42, 52 fails
  // the second because a step of 10 is more than 3.
  for (size_t i = 1; i < values.size(); i++) {
    ASSERT_GT(values[i], values[i - 1]) << "at " << i;
    ASSERT_LE(values[i] - values[i - 1], 3u) << "at " << i << ": values lost between " << values[i - 1] << " and "
                                             << values[i];
  }
}

MonitoredItemCreateRequest CounterItem() {
  MonitoredItemCreateRequest m = Item("ns=1;s=Counter", 1);
  // At one change every 100 ms, 1000 entries cover about 100 s of outage, far more than any test
  // here causes. With the 10 entries that Item asks for, one second without collection would
  // already fill the queue.
  m.queue_size = 1000;  // the server keeps every change while nobody asks for them
  return m;
}

// One message a second carries about ten changes: one lost message shows.
SubscriptionParameters CounterParams() {
  SubscriptionParameters p;
  // The long interval also makes sure that an interruption of more than a second swallows at least
  // one publishing cycle.
  p.publishing_interval_ms = 1000;
  return p;
}

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    // Linux lists each thread of the process as one directory here. Names starting with a dot are
    // "." and "..", not threads. If the directory cannot be opened the count is 0.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

TEST_F(ClientTest, SubscriptionResumesAfterAnOutageWithEveryChangeOnceAndInOrder) {
  // The session outlives the outage and is taken up again on a new channel,
  // or it expires first and its subscription moves to a new session. Either
  // way the server still holds what it sent into the void and what changed
  // meanwhile.
  struct Case {
    const char* name;
    std::chrono::milliseconds session_timeout;
    std::chrono::milliseconds refused;
  } cases[] = {
      {"session resumed", 20min, 500ms},
      {"session expired, subscription transferred", 1000ms, 2500ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The client connects through a proxy so that its connection can be broken while the server
    // and its counter keep running.
    testing::TcpProxy proxy(server_->Port());
    // Atomic because the log function is called from the client's own threads, and declared before
    // the client so that they outlive it.
    std::atomic<int> transferred{0}, recreated{0};
    ClientOptions o = Options();
    o.endpoint_url = proxy.Url();
    o.reconnect_interval = 100ms;
    o.session_timeout = tc.session_timeout;
    // From outside, a transferred and a recreated subscription both just deliver again; only the
    // log lines tell them apart. The search texts must stay in step with the client's messages.
    o.log = base::Logger::ToFunction(
        [&](std::string_view line) {
          if (line.find("subscription transferred") != std::string_view::npos) transferred++;
          if (line.find("subscription created again") != std::string_view::npos) recreated++;
        },
        base::LogLevel::kDebug);
    auto c = Connected(o);
    ASSERT_TRUE(c);
    auto q = std::make_shared<NotificationQueue>(32);
    auto sub = c->Subscribe(base::Context::Background(), CounterParams(), q).value();
    ASSERT_TRUE(sub->Monitor(base::Context::Background(), {CounterItem()}).has_value());
    CounterLog log(q);
    ASSERT_TRUE(log.WaitPast(0, 3));  // the first value is wherever the counter stands

    // The server's answers vanish for a second and a half, then the connection breaks
    // and stays refused for a while.
    const uint32_t before = log.Last();
    proxy.Blackhole();
    // Longer than the one-second publishing interval, so at least one message is sent by the
    // server and never reaches the client. It has to be fetched again afterwards.
    std::this_thread::sleep_for(1500ms);
    proxy.Cut();
    // In the second case these 2.5 s alone exceed the session time-out of 1 s, which is what makes
    // the session expire before the client is let back in.
    std::this_thread::sleep_for(tc.refused);
    const uint32_t gone = log.Last();
    // One message carries about ten changes; 12 leaves a little room for a late timer. More would
    // mean that the proxy let answers through.
    EXPECT_LE(gone, before + 12);  // at most the message already on its way
    proxy.Restore();
    // Twenty steps are about two seconds of counting, so the values checked below reach across the
    // outage.
    ASSERT_TRUE(log.WaitPast(gone, 20));
    // The first connection plus at least one made after the cut, which proves that the outage
    // really happened.
    EXPECT_GE(proxy.Connections(), 2);
    EXPECT_EQ(recreated.load(), 0);
    // The 1000 ms case must transfer exactly once; the 20 min case resumes its session and must
    // not transfer at all.
    EXPECT_EQ(transferred.load(), tc.session_timeout < 10s ? 1 : 0);
    c->Close();
    ExpectEveryValueOnceInOrder(log.Values());
  }
}

TEST_F(ClientTest, ServesCallsFromManyThreadsAtOnce) {
  auto c = Connected(Options("Basic128Rsa15", SecurityMode::kSignAndEncrypt));
  ASSERT_TRUE(c);
  auto q = std::make_shared<NotificationQueue>(32);
  SubscriptionParameters params;
  // Fast publishing keeps notifications flowing on the same channel while the workers call, so
  // responses of different kinds are interleaved.
  params.publishing_interval_ms = 50;
  auto sub = c->Subscribe(base::Context::Background(), params, q).value();
  ASSERT_TRUE(sub->Monitor(base::Context::Background(), {Item("ns=1;s=Counter", 1)}).has_value());
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) (void)q->Pop(base::Context::Background());
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        CallMethodRequest req;
        req.object_id = Node("ns=1;s=Test");
        req.method_id = Node("ns=1;s=Add");
        req.input_arguments = {Variant(double(t)), Variant(double(i))};
        auto res = c->Call(base::Context::Background(), req);
        // Each worker checks its own sum, for example 3 + 39 = 42, so an answer delivered to the
        // wrong caller generally shows up. Workers only count failures; a fatal assertion would
        // end the lambda and not the test.
        if (!res || res->output_arguments.empty() || !(res->output_arguments[0] == Variant(double(t + i)))) failures++;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Set before Close: Pop returns once the queue is closed, and the consumer must then find stop
  // set, or it would keep calling Pop on the closed queue. The join comes last because only Close
  // wakes the consumer.
  stop = true;
  c->Close();  // closes the queue, which ends the consumer
  consumer.join();
}

TEST_F(ClientTest, ClosingTheClientClosesItsSubscriptionQueues) {
  auto c = Connected(Options());
  ASSERT_TRUE(c);
  auto q = std::make_shared<NotificationQueue>(32);
  auto sub = c->Subscribe(base::Context::Background(), SubscriptionParameters{}, q);
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  c->Close();
  EXPECT_TRUE(q->Closed());
  EXPECT_FALSE(c->Connected());
  // A closed client has to answer with an error right away instead of waiting for a reconnection,
  // although auto_reconnect is on by default.
  auto res = c->Write(base::Context::Background(), WriteRequest{});
  ASSERT_FALSE(res.has_value());
}

TEST_F(ClientTest, RenewsTheSecurityTokenBeforeItExpires) {
  std::atomic<int> lost{0}, renewed{0};
  ClientOptions o = Options("Basic256Sha256", SecurityMode::kSignAndEncrypt);
  o.token_lifetime_ms = 1000;
  o.log = base::Logger::ToFunction(
      [&](std::string_view line) {
        if (line.find("connection lost") != std::string_view::npos) lost++;
        if (line.find("token renewed") != std::string_view::npos) renewed++;
      },
      base::LogLevel::kDebug);
  auto c = Connected(o);
  ASSERT_TRUE(c);
  // The server grants at least 2.5 s; reading on past the first token's end
  // needs the renewed one.
  for (int i = 0; i < 14; i++) {
    // Fourteen rounds with a pause of 250 ms take at least 3.5 s, a full second beyond a token
    // granted for 2.5 s.
    EXPECT_EQ(ReadValue(*c, "ns=1;s=ReadOnly"), Variant(int32_t{1}));
    std::this_thread::sleep_for(250ms);
  }
  // Automatic reconnection could hide an expired token behind a new channel and let the reads
  // succeed; no lost connection means the renewal happened on the running one.
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GE(renewed.load(), 1);
  c->Close();
}

TEST_F(ClientTest, RefusesBadOptions) {
  struct Case {
    const char* name;
    ClientOptions options;
    const char* error;
  };
  // Each set of options has a single defect, so the error can only come from the check it is meant
  // for. no_cert keeps its key and lacks just the certificate.
  ClientOptions bad_policy = Options("Basic512");
  ClientOptions mismatch = Options("None", SecurityMode::kSign);
  ClientOptions no_cert = Options("Basic256Sha256", SecurityMode::kSign);
  no_cert.client_cert_der.clear();
  ClientOptions bad_url = Options();
  bad_url.endpoint_url = "http://127.0.0.1:4840";
  const Case cases[] = {
      {"policy", bad_policy, "unknown security policy \"Basic512\""},
      {"mode", mismatch, "security policy None cannot be used with mode Sign"},
      {"certificate", no_cert, "a client certificate and private key are required"},
      {"url", bad_url, "endpoint url \"http://127.0.0.1:4840\": want opc.tcp://host:port"},
  };
  for (const auto& tc : cases) {
    auto c = Client::Create(tc.options);
    ASSERT_FALSE(c.has_value()) << tc.name;
    // Compares the whole text: rewording a message in Create means changing the table too.
    EXPECT_EQ(c.error().Text(), tc.error);
  }
}

// A TCP listener that accepts connections and never says a word.
class SilentPeer {
 public:
  // Port 0 lets the system pick a free one, which Url() then reports. The first accept has to be
  // queued before the thread starts, because run() returns at once when it has no work.
  SilentPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentPeer() {
    // Posted so that the acceptor and the sockets are touched on the thread that uses them.
    // Closing the acceptor completes the pending accept with an error, Accept is not called again,
    // run() is left without work and the join can finish.
    boost::asio::post(io_, [this] {
      acceptor_.close();
      sockets_.clear();
    });
    thread_.join();
  }
  std::string Url() const { return fmt::format("opc.tcp://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      // Keeping the socket keeps the connection open. Were it destroyed here, the client would see
      // the connection close instead of silence.
      sockets_.push_back(std::move(s));
      Accept();
    });
  }
  // Declared first because the acceptor and the sockets depend on it: it is built before them and
  // destroyed after them.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> sockets_;
  std::thread thread_;
};

TEST(ClientTimeoutTest, ConnectGivesUpOnASilentServer) {
  SilentPeer peer;
  ClientOptions o;
  o.endpoint_url = peer.Url();
  o.connect_timeout = 200ms;
  auto c = Client::Create(o).value();
  auto st = c->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(StatusOf(st.error()), status::kBadTimeout) << st.error().Text();
  // The TCP connection itself succeeds, so the first thing to time out is the wait for the answer
  // to the client's hello. The text must name that step and the configured limit.
  EXPECT_NE(st.error().Text().find("hello timed out after 200 ms"), std::string::npos) << st.error().Text();
}

TEST(ClientTimeoutTest, ConnectEndsWithItsContextAndWithClose) {
  SilentPeer peer;
  ClientOptions o;
  o.endpoint_url = peer.Url();
  o.connect_timeout = 60s;  // far longer than the test may take

  auto c = Client::Create(o).value();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The explicit copy is needed because cancel is a structured binding, which C++17 does not let a
  // lambda capture by reference.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto st = c->Connect(ctx);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  // The caller's own cancellation must be recognisable as such and not be reported as a time-out.
  EXPECT_TRUE(st.error().Is(base::ContextCanceled())) << st.error().Text();

  // The same wait, now ended by Close from another thread while Connect runs on a context that
  // never ends by itself.
  auto c2 = Client::Create(o).value();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    c2->Close();
  });
  auto st2 = c2->Connect(base::Context::Background());
  closer.join();
  ASSERT_FALSE(st2.has_value());
}

TEST(ClientTimeoutTest, ConnectFailsAtOnceWhenNothingListens) {
  uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The system picks a free port, and leaving the block closes the acceptor again, so the number
    // is valid but nothing listens on it.
    port = a.local_endpoint().port();
  }
  ClientOptions o;
  o.endpoint_url = fmt::format("opc.tcp://127.0.0.1:{}", port);
  auto c = Client::Create(o).value();
  auto st = c->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("connect 127.0.0.1:"), std::string::npos) << st.error().Text();
}

// Tests that need a server of their own.
class OwnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::NodeAvailable(why)) GTEST_SKIP() << why;
  }
};

TEST_F(OwnServerTest, FollowsAServerThatRestarts) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ClientOptions o;
  o.endpoint_url = (*server)->Url();
  o.reconnect_interval = 100ms;
  auto c = Client::Create(o).value();
  ASSERT_TRUE(c->Connect(base::Context::Background()).has_value());
  auto q = std::make_shared<NotificationQueue>(32);
  SubscriptionParameters params;
  params.publishing_interval_ms = 100;
  auto sub = c->Subscribe(base::Context::Background(), params, q).value();
  // Handles 7 and 8 are chosen by the test so that it can later see the same numbers arrive from
  // the restarted server.
  ASSERT_TRUE(sub->Monitor(base::Context::Background(), {Item("ns=1;s=Counter", 7), Item("ns=1;s=Int16", 8)})
                  .has_value());
  uint32_t before = 0;
  ASSERT_TRUE(DrainUntil(*q, [&](const Notification& n) {
    for (auto& item : n.items)
      if (item.client_handle == 7) before = std::get<uint32_t>(item.value.value->scalar);
    return before >= 3;
  }));

  // A client without automatic reconnection loses its subscription for good.
  ClientOptions once = o;
  once.auto_reconnect = false;
  auto c2 = Client::Create(once).value();
  ASSERT_TRUE(c2->Connect(base::Context::Background()).has_value());
  auto q2 = std::make_shared<NotificationQueue>(32);
  auto sub2 = c2->Subscribe(base::Context::Background(), params, q2).value();
  ASSERT_TRUE(sub2->Monitor(base::Context::Background(), {Item("ns=1;s=Counter", 1)}).has_value());

  ASSERT_TRUE((*server)->Restart().has_value());
  // With no reconnection to wait for, losing the connection has to close the queue, which ends
  // this drain.
  EXPECT_FALSE(DrainUntil(*q2, [](const Notification&) { return false; }));
  EXPECT_FALSE(c2->Connected());
  // Once the client is back, a value written to the new server must arrive
  // on the old queue under the old client handle.
  for (int i = 0; i < 600 && !c->Connected(); i++) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c->Connected());
  EXPECT_EQ(WriteValue(*c, "ns=1;s=Int16", Variant(int16_t{777})), status::kGood);
  // Counter values and older Int16 reports may come first and are passed over; only the new value
  // under handle 8 counts.
  EXPECT_TRUE(DrainUntil(*q, [&](const Notification& n) {
    for (auto& item : n.items)
      if (item.client_handle == 8 && item.value.value == Variant(int16_t{777})) return true;
    return false;
  }));
  EXPECT_EQ(ReadValue(*c, "ns=1;s=Int32"), Variant(int32_t{-123456}));
  c->Close();
  EXPECT_TRUE(q->Closed());
}

TEST_F(OwnServerTest, NoticesAServerThatStoppedWithoutClosingAndResumesWhenItContinues) {
  auto server = testing::TestServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1ms);  // starts the process's timer thread
  }
  {
    // The contexts' deadline timer is one thread for the life of the process,
    // started by the first deadline anything waits on: start it before counting.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1h);
    // Registering a callback is what makes something wait on the deadline. The cancel that follows
    // ends the one-hour context straight away.
    auto reg = ctx.OnDone([] {});
    cancel();
  }
  // Taken after the server and the timer thread are up but before the client exists, so any
  // surplus at the end comes from the client or the log reader.
  const size_t threads_before = ThreadCount();
  std::atomic<int> lost{0}, failed{0};
  ClientOptions o;
  o.endpoint_url = (*server)->Url();
  o.reconnect_interval = 200ms;
  o.keep_alive_interval = 500ms;
  o.request_timeout = 1000ms;
  o.connect_timeout = 1000ms;
  o.log = base::Logger::ToFunction(
      [&](std::string_view line) {
        if (line.find("opcua connection lost") != std::string_view::npos) lost++;
        if (line.find("opcua reconnect failed") != std::string_view::npos) failed++;
      },
      base::LogLevel::kDebug);
  auto c = Client::Create(o).value();
  ASSERT_TRUE(c->Connect(base::Context::Background()).has_value());
  auto q = std::make_shared<NotificationQueue>(32);
  auto sub = c->Subscribe(base::Context::Background(), CounterParams(), q).value();
  ASSERT_TRUE(sub->Monitor(base::Context::Background(), {CounterItem()}).has_value());
  {
    CounterLog log(q);
    ASSERT_TRUE(log.WaitPast(0, 3));

    // No reset, no answer: the quiet connection is asked and found dead
    // within the keep-alive interval plus the request time-out.
    (*server)->Pause();
    const auto paused = std::chrono::steady_clock::now();
    for (int i = 0; i < 100 && c->Connected(); i++) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(c->Connected());
    // The quiet interval of 500 ms and the request time-out of 1000 ms add up to 1.5 s; the bound
    // of 3 s leaves as much again for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - paused, 3s);
    // Exactly one: the failed attempts that follow are counted separately and must not be reported
    // as further losses.
    EXPECT_EQ(lost.load(), 1);
    // An attempt may use up its one-second time-out before the 200 ms interval passes, so two need
    // about 2.4 s of the 5 s allowed here.
    for (int i = 0; i < 100 && failed.load() < 2; i++) std::this_thread::sleep_for(50ms);
    EXPECT_GE(failed.load(), 2);  // attempts go on at the interval

    // Read before the server continues, so that the wait below can be met only by values delivered
    // after the pause.
    const uint32_t gone = log.Last();
    (*server)->Resume();
    ASSERT_TRUE(log.WaitPast(gone, 20));
    EXPECT_TRUE(c->Connected());
    c->Close();
    ExpectEveryValueOnceInOrder(log.Values());
  }
  // The block has joined the log's reader by now, while the client object still exists. Equal
  // counts therefore mean that Close itself ended the client's threads.
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST_F(OwnServerTest, ConnectionFailsWhenTheServerRefusesTheCertificate) {
  testing::TestServer::Options so;
  so.reject_unknown_certificates = true;
  auto server = testing::TestServer::Start(so);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto cert = testing::MakeCertificate("urn:controller:stranger");
  ClientOptions o;
  o.endpoint_url = (*server)->Url();
  o.security_policy = "Basic256Sha256";
  o.security_mode = SecurityMode::kSignAndEncrypt;
  o.client_cert_der = cert.der;
  o.client_key = cert.key;
  auto c = Client::Create(o).value();
  auto st = c->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  // Endpoints are fetched over a channel without security, so the unknown certificate is first
  // presented, and refused, when the secure channel is opened. The error has to name that step.
  EXPECT_NE(st.error().Text().find("open secure channel"), std::string::npos) << st.error().Text();
}

TEST_F(OwnServerTest, WorksWithKeysLargerThan2048Bits) {
  // Above 2048 bits the asymmetric padding needs a second length byte, in
  // both directions here.
  auto server_cert = testing::MakeCertificate("urn:controller:big-server", -1, 30, 4096);
  testing::TestServer::Options so;
  so.cert_pem = server_cert.cert_pem;
  so.key_pem = server_cert.key_pkcs8_pem;
  auto server = testing::TestServer::Start(so);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto cert = testing::MakeCertificate("urn:controller:big-client", -1, 30, 4096);
  // A 4096-bit key gives 512-byte blocks holding 470 bytes of plain text with the OAEP padding of
  // Basic256Sha256 and 501 with the PKCS #1 v1.5 padding of Basic128Rsa15. Both exceed the 255
  // that one length byte can express; with 2048 bits the figures are 214 and 245, which fit.
  for (const char* policy : {"Basic256Sha256", "Basic128Rsa15"}) {
    SCOPED_TRACE(policy);
    ClientOptions o;
    o.endpoint_url = (*server)->Url();
    o.security_policy = policy;
    o.security_mode = SecurityMode::kSignAndEncrypt;
    o.client_cert_der = cert.der;
    o.client_key = cert.key;
    o.identity = Identity{Identity::Kind::kUserName, "operator", "secret-pass"};
    auto c = Client::Create(o).value();
    auto st = c->Connect(base::Context::Background());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(ReadValue(*c, "ns=1;s=Byte"), Variant(uint8_t{200}));
    c->Close();
  }
}

TEST_F(OwnServerTest, RefusesAServerWithAnExpiredCertificate) {
  // Both validity bounds lie in the past, so the certificate is well formed and fails on its dates
  // alone.
  auto expired = testing::MakeCertificate("urn:controller:expired-server", -30, -1);
  testing::TestServer::Options so;
  so.cert_pem = expired.cert_pem;
  so.key_pem = expired.key_pkcs8_pem;
  auto server = testing::TestServer::Start(so);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto cert = testing::MakeCertificate("urn:controller:test-client");
  ClientOptions o;
  o.endpoint_url = (*server)->Url();
  o.security_policy = "Basic256Sha256";
  o.security_mode = SecurityMode::kSign;
  o.client_cert_der = cert.der;
  o.client_key = cert.key;
  auto c = Client::Create(o).value();
  auto st = c->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  // The server runs normally with this certificate, so the refusal must come from the client. The
  // prefix says whose certificate was at fault.
  EXPECT_EQ(st.error().Text(), "server certificate: certificate has expired");
}

}  // namespace
}  // namespace opcua
