/*
 * Runs the mDNS responder as one thread per interface and address family. Update builds the
 * records, opens the sockets, publishes the links under the lock and then starts the threads. Each
 * link probes, announces and answers on its own, and reports back through linkReady and fail,
 * which fold the links' results into one status. A failure on one link marks its siblings failed
 * too, and they end at their next check. Closing takes the links out of the shared list first, so
 * their late reports no longer touch the status.
 */
#include "internal/discovery/responder.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/discovery/dns_message.h"
#include "internal/discovery/mdns_records.h"
#include "internal/discovery/mdns_socket.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr uint16_t kMDNSPort = 5353;
// Larger datagrams are cut by the kernel, and Receive then drops them.
constexpr size_t kReceiveBuffer = 9000;

// Repeats until the kernel delivers the byte, so an interrupted call is retried. The result is 0
// to 255 and serves as a source of random delays.
uint8_t RandomByte() {
  uint8_t b = 0;
  while (getrandom(&b, 1, 0) != 1) {
  }
  return b;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// What every link of one restart shares: the records announced on all
// links and our own addresses. Fixed while the links run.
struct Responder::Generation {
  std::vector<dns::Record> all_records;
  std::vector<std::string> own_addresses;  // raw address bytes
};

// One socket and its thread. Update fills in the fields before the thread starts; after that ready
// and failed are the ones that change across threads. The thread holds a plain pointer to the
// link, so it must be joined before the link is released, as closeLinks does.
struct Responder::Link {
  Responder* owner = nullptr;
  mdns::Interface iface;
  std::unique_ptr<mdns::MulticastSocket> conn;
  std::shared_ptr<const std::vector<dns::Record>> records;  // shared by the interface's links
  std::shared_ptr<const Generation> generation;
  mdns::StopSignal stop;
  std::thread task;
  bool ready = false;   // guarded by owner->mu_
  bool failed = false;  // guarded by owner->mu_

  void Run();

 private:
  // kEnd leaves without a goodbye, after the failure has been reported to the owner. kStopped
  // leaves the loop by the path that sends one.
  enum class Next { kGoOn, kEnd, kStopped };
  bool Send(const dns::Message& m, const std::optional<sockaddr_storage>& to = std::nullopt);
  Next Handle(const mdns::Packet& p, std::span<const uint8_t> bytes, bool is_ready);
  std::vector<uint8_t> out_;
};

// A false result means the failure is already recorded as "unavailable" for the whole responder,
// so callers only have to end their run.
bool Responder::Link::Send(const dns::Message& m, const std::optional<sockaddr_storage>& to) {
  out_.reserve(512);
  base::Status st = dns::Encode(m, out_);
  if (st) st = conn->Send(out_, to);
  if (!st) owner->fail(this, "unavailable", st.error().Text());
  return static_cast<bool>(st);
}

// Counting from the end of the random delay, probes go out at about 0, 250 and 500 ms, the first
// announcement at 750 ms, the second one second later, and further ones every 60 s. Packets are
// handled between these times. A return skips the goodbye; a break reaches it.
void Responder::Link::Run() {
  std::vector<uint8_t> buf(kReceiveBuffer);
  bool is_ready = false;
  // A random start of 0 to 255 ms keeps hosts that power up together from probing in step. Nothing
  // has been sent yet, so a stop here needs no goodbye.
  if (stop.WaitFor(std::chrono::milliseconds(RandomByte()))) return;
  int probes = 0;
  int announcements = 0;
  auto next = Clock::now();
  for (;;) {
    if (owner->failed(this)) return;  // another link failed: end without goodbye
    if (stop.Raised()) break;
    auto now = Clock::now();
    if (now >= next) {
      if (probes < 3) {
        if (!Send(mdns::Probe(*records))) return;
        ++probes;
        next = now + 250ms;
      } else {
        // Reached 250 ms after the third probe, without a conflict having ended the run. From here
        // on Handle answers queries and defends the names instead of breaking ties.
        if (!is_ready) {
          owner->linkReady(this);
          is_ready = true;
        }
        if (!Send(mdns::Announcement(*records, mdns::kRecordTTL))) return;
        ++announcements;
        next = now + (announcements == 1 ? std::chrono::milliseconds(1s) : std::chrono::milliseconds(60s));
      }
      now = Clock::now();
    }
    // The wait is capped at 100 ms because a failure on another link only sets a flag and does not
    // wake this thread. An overdue time gives 0, which just checks for a packet.
    const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next - now), 0ms, 100ms);
    auto packet = conn->Receive(buf, wait, stop);
    if (!packet) {
      owner->fail(this, "unavailable", packet.error().Text());
      return;
    }
    if (!*packet) continue;
    const Next n = Handle(**packet, std::span<const uint8_t>(buf.data(), (*packet)->size), is_ready);
    if (n == Next::kEnd) return;
    if (n == Next::kStopped) break;
  }
  // TTL 0 tells peers to drop the records. A link that was never ready announced nothing, and
  // after a lost conflict the names may belong to another host, so neither sends it.
  if (is_ready && !owner->failed(this)) (void)Send(mdns::Announcement(*records, 0));
}

// Filters out foreign, unreadable and own packets, then treats responses as possible conflicts and
// queries as probes or questions. Dropped packets return kGoOn, so bad input does not end the
// link.
Responder::Link::Next Responder::Link::Handle(const mdns::Packet& p, std::span<const uint8_t> bytes, bool is_ready) {
  if (p.interface_index != iface.index) return Next::kGoOn;
  // A one-shot querier (any port but 5353) is not an mDNS peer: it sends
  // with its system's multicast TTL, usually 1, and is answered by unicast.
  const bool one_shot = p.port() != kMDNSPort;
  // Peers send mDNS with TTL 255 and routers lower it, so another value means the packet did not
  // come straight from this link. An unknown TTL, -1, is let through.
  if (!one_shot && p.ttl >= 0 && p.ttl != 255) return Next::kGoOn;
  auto m = dns::Decode(bytes);
  if (!m) return Next::kGoOn;
  const auto& own = generation->own_addresses;
  // Multicast loopback returns our own packets. Without this check our own probes and
  // announcements would be examined as if another host had sent them.
  if (std::find(own.begin(), own.end(), p.address()) != own.end()) return Next::kGoOn;

  // Compared with the records of all interfaces, not just this link's, so our host's records for
  // another interface are not mistaken for a rival's.
  const bool conflict = mdns::Conflicts(*m, generation->all_records);
  if (m->flags & dns::kFlagResponse) {
    if (conflict) {
      owner->fail(this, "conflict", "mDNS name conflicts with another responder");
      return Next::kEnd;
    }
    return Next::kGoOn;
  }
  if (conflict) {
    // A conflicting query is another host probing for our names. Announcing them again at once
    // tells it that they are taken.
    if (is_ready) return Send(mdns::Announcement(*records, mdns::kRecordTTL)) ? Next::kGoOn : Next::kEnd;
    // Both sides are still probing, so the proposed records in the authority section decide. The
    // winner carries on probing and the loser gives up its names.
    if (mdns::LosesTieBreak(m->authorities, *records)) {
      owner->fail(this, "conflict", "mDNS name conflicts with another responder");
      return Next::kEnd;
    }
    return Next::kGoOn;
  }
  if (!is_ready || (m->flags & dns::kFlagTruncated)) return Next::kGoOn;
  std::vector<dns::Record> answers = mdns::AnswersFor(*m, *records);
  if (answers.empty()) return Next::kGoOn;
  if (one_shot) return Send(mdns::OneShotReply(*m, std::move(answers)), p.from) ? Next::kGoOn : Next::kEnd;

  dns::Message reply;
  reply.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  reply.answers = std::move(answers);
  const bool unicast = std::any_of(m->questions.begin(), m->questions.end(),
                                   [](const dns::Question& q) { return (q.klass & dns::kClassTopBit) != 0; });
  // One question with the top class bit set is enough to send the whole reply to the asker alone,
  // without delay.
  if (unicast) return Send(reply, p.from) ? Next::kGoOn : Next::kEnd;
  // Waits 20 to 125 ms so that several responders do not answer at the same instant: a random byte
  // of 200 gives 20 + 200 % 106 = 114 ms. A stop during the wait drops the reply.
  if (stop.WaitFor(std::chrono::milliseconds(20 + RandomByte() % 106))) return Next::kStopped;
  return Send(reply) ? Next::kGoOn : Next::kEnd;
}

base::Result<std::unique_ptr<Responder>> Responder::New(const std::string& label) {
  if (!IsDNSLabel(label)) return base::Fail("mDNS name must be a DNS label of 1\u201363 letters, digits or hyphens");
  std::string lower = label;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::unique_ptr<Responder>(new Responder(std::move(lower)));
}

Responder::Responder(std::string label) : name_(std::move(label)) {
  status_.State = "idle";
  status_.RequestedName = name_ + ".trellan.local";
}

Responder::~Responder() { Close(); }

MDNSStatus Responder::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

base::Status Responder::Update(const std::vector<Endpoint>& endpoints) {
  std::lock_guard op(operation_mu_);
  std::string fingerprint = EndpointsJSON(endpoints);
  {
    std::lock_guard lock(mu_);
    // Unchanged endpoints are a no-op even in "conflict", so a lost name is not probed again until
    // the endpoints change. "unavailable" is let through as a retry.
    if (fingerprint == fingerprint_ && status_.State != "unavailable") return {};
  }
  closeLinks();
  fingerprint_ = std::move(fingerprint);
  {
    std::lock_guard lock(mu_);
    status_.State = "probing";
    status_.EffectiveName.clear();
    status_.Error.clear();
  }

  // Interfaces in the order they first appear, with their endpoints.
  std::vector<std::pair<std::string, std::vector<Endpoint>>> by_interface;
  for (const Endpoint& e : endpoints) {
    if (e.Scope == "loopback") continue;
    auto it = std::find_if(by_interface.begin(), by_interface.end(),
                           [&](const auto& entry) { return entry.first == e.Interface; });
    if (it == by_interface.end()) it = by_interface.insert(by_interface.end(), {e.Interface, {}});
    it->second.push_back(e);
  }

  auto generation = std::make_shared<Generation>();
  std::vector<std::string> errors;
  std::vector<std::shared_ptr<Link>> links;
  for (const auto& [name, eps] : by_interface) {
    auto iface = mdns::LookupInterface(name);
    // An unusable interface is noted and skipped. The others still run, and the collected errors
    // are both returned and shown in the status.
    if (!iface || !iface->multicast) {
      errors.push_back("multicast unavailable on " + name);
      continue;
    }
    auto records = mdns::MakeRecords(name_, eps);
    if (!records) {
      errors.push_back(records.error().Text());
      continue;
    }
    for (const Endpoint& e : eps) generation->own_addresses.push_back(mdns::AddressBytes(e.IP));
    // Copied before the records are moved into the shared list below; the other order would add
    // emptied records.
    generation->all_records.insert(generation->all_records.end(), records->begin(), records->end());
    auto shared_records = std::make_shared<const std::vector<dns::Record>>(std::move(*records));
    // Each family present gets its own socket and thread, but both announce the interface's full
    // record set, IPv4 and IPv6 addresses alike.
    for (const char* family : {"ipv4", "ipv6"}) {
      if (std::none_of(eps.begin(), eps.end(), [&](const Endpoint& e) { return e.Family == family; })) continue;
      auto conn = mdns::MulticastSocket::Open(std::string_view(family) == "ipv6", *iface);
      if (!conn) {
        errors.push_back(conn.error().Text());
        continue;
      }
      auto link = std::make_shared<Link>();
      link->owner = this;
      link->iface = *iface;
      link->conn = std::move(*conn);
      link->records = shared_records;
      links.push_back(std::move(link));
    }
  }
  // Assigned only now because later interfaces were still adding addresses and records. The links
  // read it without a lock, so it must be complete before the threads start.
  for (auto& link : links) link->generation = generation;

  {
    std::lock_guard lock(mu_);
    // The list is published before the threads start, because linkReady and fail treat a link
    // missing from it as one being closed.
    links_ = links;
    if (links.empty()) status_.State = "unavailable";
    if (!errors.empty()) status_.Error = mdns::BoundedText(Join(errors, "; "));
  }
  for (auto& link : links) link->task = std::thread([l = link.get()] { l->Run(); });
  if (!errors.empty()) return base::Failf("mDNS: {}", Join(errors, "; "));
  return {};
}

void Responder::Close() {
  std::lock_guard op(operation_mu_);
  closeLinks();
  fingerprint_.clear();
  std::lock_guard lock(mu_);
  status_.State = "stopped";
  status_.EffectiveName.clear();
}

// The caller holds operation_mu_. All stops are raised before the first join, so the links wind
// down side by side. The joins run without mu_, which the link threads still need in order to
// finish.
void Responder::closeLinks() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  for (auto& link : links) link->stop.Raise();
  for (auto& link : links) {
    if (link->task.joinable()) link->task.join();
  }
}

void Responder::linkReady(Link* link) {
  std::lock_guard lock(mu_);
  link->ready = true;
  if (std::find_if(links_.begin(), links_.end(), [&](const auto& l) { return l.get() == link; }) == links_.end()) {
    return;  // a link that is being closed
  }
  // With an IPv4 and an IPv6 link, the first to become ready leaves the state at "probing" and the
  // second turns it to "advertising". A failed link prevents that, so a late report cannot hide a
  // failure.
  const bool all = std::all_of(links_.begin(), links_.end(), [](const auto& l) { return l->ready && !l->failed; });
  if (all) {
    status_.State = "advertising";
    status_.EffectiveName = status_.RequestedName;
  }
}

void Responder::fail(Link* link, const std::string& state, const std::string& text) {
  std::lock_guard lock(mu_);
  if (std::find_if(links_.begin(), links_.end(), [&](const auto& l) { return l.get() == link; }) == links_.end()) {
    link->failed = true;  // a link that is being closed: the new state is not its to set
    return;
  }
  // One failure ends all links: each sees its flag at the next pass of its loop and leaves without
  // a goodbye.
  for (auto& l : links_) l->failed = true;
  status_.State = state;
  status_.Error = mdns::BoundedText(text);
  status_.EffectiveName.clear();
}

bool Responder::failed(const Link* link) const {
  std::lock_guard lock(mu_);
  return link->failed;
}

}  // namespace discovery
