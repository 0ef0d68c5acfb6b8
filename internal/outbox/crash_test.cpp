// An enqueue that returned success must survive the death of the process at
// any moment. A child process enqueues (while a second thread of it replays
// and cleans up, as the service does) and reports every acknowledged record
// over a pipe; the parent kills it with SIGKILL at a random point, reopens the
// database and checks that every acknowledged record is there exactly once
// and that the file is sound.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/outbox/sqlite_outbox.h"

namespace outbox {
namespace {

namespace fs = std::filesystem;

config::OfflineBufferConfig settings(const std::string& path) {
  config::OfflineBufferConfig c;
  c.Enabled = true;
  c.Path = path;
  c.MaxMessages = 1'000'000'000;  // no eviction: every record must stay
  c.DefaultTTLSec = 86400;
  c.RetryBaseMS = 0;  // failed records are due again at once
  c.RetryMaxMS = 60000;
  c.MaxAttempts = 1'000'000;
  c.CleanupMaxEntries = 1'000'000'000;
  c.CleanupMaxAgeSec = 86400;
  return c;
}

// The payload of record seq: its number and a filler derived from it, so a
// torn or mixed-up payload is recognisable.
std::string payloadOf(int64_t seq) {
  std::string p = "seq:" + std::to_string(seq) + ":";
  p.append(static_cast<size_t>(64 + seq % 512), static_cast<char>('a' + seq % 26));
  return p;
}

std::optional<int64_t> seqOf(const std::string& payload) {
  if (payload.rfind("seq:", 0) != 0) return std::nullopt;
  const size_t colon = payload.find(':', 4);
  if (colon == std::string::npos) return std::nullopt;
  int64_t seq = 0;
  for (size_t i = 4; i < colon; ++i) {
    if (payload[i] < '0' || payload[i] > '9' || seq > 1'000'000'000'000) return std::nullopt;
    seq = seq * 10 + (payload[i] - '0');
  }
  if (payloadOf(seq) != payload) return std::nullopt;
  return seq;
}

// Messages from the child: 'A' and 8 bytes of sequence number for an
// acknowledged enqueue; 'E', 2 bytes of length and the text for a failure.
void writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::_exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

[[noreturn]] void runChild(const std::string& path, int fd, int64_t first_seq, size_t filler) {
  auto ob = NewSQLiteOutbox(settings(path), base::Logger());
  if (!ob) ::_exit(2);
  const auto ctx = base::Context::Background();
  std::atomic<bool> stop{false};
  // The replay side of the service: marks records sent or failed and cleans
  // up, so the kill also lands in the middle of updates.
  std::thread replay([&] {
    int64_t n = 0;
    while (!stop.load()) {
      auto due = (*ob)->DequeueBatch(ctx, 4);
      if (!due) continue;
      for (const auto& m : *due) {
        (void)(++n % 2 ? (*ob)->MarkSent(ctx, m.ID) : (*ob)->MarkFailed(ctx, m.ID, "platform said no"));
      }
      if (n % 16 == 0) (void)(*ob)->Cleanup(ctx);
    }
  });
  for (int64_t seq = first_seq;; ++seq) {
    std::string payload = payloadOf(seq);
    if (filler > 0) payload.append("|").append(filler, 'z');
    auto st = (*ob)->Enqueue(ctx, "edgeApp.event", payload);
    if (!st) {
      const std::string& text = st.error().Text();
      const uint16_t len = static_cast<uint16_t>(std::min<size_t>(text.size(), 60000));
      writeAll(fd, "E", 1);
      writeAll(fd, &len, sizeof len);
      writeAll(fd, text.data(), len);
      stop.store(true);
      replay.join();
      ::_exit(0);
    }
    writeAll(fd, "A", 1);
    writeAll(fd, &seq, sizeof seq);
  }
}

struct ChildReport {
  std::vector<int64_t> acked;
  std::string error;
  bool eof = false;
};

// Reads one message; false at the end of the pipe.
bool readMessage(int fd, ChildReport& r) {
  auto readN = [fd](void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  char tag = 0;
  if (!readN(&tag, 1)) return false;
  if (tag == 'A') {
    int64_t seq = 0;
    if (!readN(&seq, sizeof seq)) return false;  // killed mid-message: not acknowledged
    r.acked.push_back(seq);
    return true;
  }
  uint16_t len = 0;
  if (tag != 'E' || !readN(&len, sizeof len)) return false;
  r.error.resize(len);
  return readN(r.error.data(), len);
}

class OutboxCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("outbox_crash_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "controller-outbox.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every stored payload, by sequence number, after checking the file.
  std::map<int64_t, int> reopenAndRead() {
    auto ob = NewSQLiteOutbox(settings(path_), base::Logger());
    EXPECT_TRUE(ob) << ob.error().Text();
    if (!ob) return {};
    auto db = Connection::Open(path_, 5000);
    EXPECT_TRUE(db);
    auto check = (*db)->Prepare("PRAGMA integrity_check");
    EXPECT_TRUE(check && *check->Step());
    EXPECT_EQ(check->Text(0), "ok");
    std::map<int64_t, int> stored;
    auto q = (*db)->Prepare("SELECT payload, status FROM outbox_messages");
    while (auto row = q->Step()) {
      if (!*row) break;
      std::string p = q->Blob(0);
      const size_t f = p.find('|');
      if (f != std::string::npos) p.resize(f);
      const auto seq = seqOf(p);
      EXPECT_TRUE(seq) << "a stored payload is damaged: " << p.substr(0, 80);
      EXPECT_TRUE(ParseMessageStatus(q->Text(1))) << q->Text(1);
      if (seq) stored[*seq]++;
    }
    return stored;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(OutboxCrashTest, AcknowledgedEnqueuesSurviveKill9) {
  constexpr int kRounds = 60;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<int64_t> acked;

  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int64_t first = static_cast<int64_t>(round) * 1'000'000;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      runChild(path_, fds[1], first, 0);
    }
    ::close(fds[1]);

    // Some rounds die while the database is still being opened.
    const int acks_before_kill = round % 10 == 0 ? 0 : std::uniform_int_distribution<int>(1, 60)(rng);
    ChildReport report;
    while (static_cast<int>(report.acked.size()) < acks_before_kill && readMessage(fds[0], report)) {
    }
    // Land the kill somewhere inside the next operations, not right after an ack.
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(rng));
    for (auto until = std::chrono::steady_clock::now() + spin; std::chrono::steady_clock::now() < until;) {
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    while (readMessage(fds[0], report)) {
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << report.error;
    acked.insert(acked.end(), report.acked.begin(), report.acked.end());

    const auto stored = reopenAndRead();
    for (int64_t seq : acked) {
      const auto it = stored.find(seq);
      ASSERT_TRUE(it != stored.end()) << "round " << round << ": acknowledged record " << seq << " is lost";
    }
    for (const auto& [seq, n] : stored) ASSERT_EQ(n, 1) << "record " << seq << " is stored " << n << " times";
  }
  EXPECT_GT(acked.size(), static_cast<size_t>(kRounds));
}

TEST_F(OutboxCrashTest, FullDiskFailsTheEnqueueAndKeepsEveryAcknowledgedRecord) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // No file of the child may grow past 256 KiB: writes beyond fail as on
    // a full disk instead of killing it.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(4);
    runChild(path_, fds[1], 0, 16 * 1024);
  }
  ::close(fds[1]);
  ChildReport report;
  while (readMessage(fds[0], report)) {
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A full disk reads "database or disk is full"; a file-size limit, as
  // here, reaches SQLite as a failed write.
  EXPECT_TRUE(report.error == "database or disk is full" || report.error == "disk I/O error") << report.error;
  EXPECT_FALSE(report.acked.empty());

  const auto stored = reopenAndRead();
  for (int64_t seq : report.acked) EXPECT_EQ(stored.count(seq), 1u) << seq;
  // With room again, the outbox takes messages again.
  auto ob = NewSQLiteOutbox(settings(path_), base::Logger());
  ASSERT_TRUE(ob);
  EXPECT_TRUE((*ob)->Enqueue(base::Context::Background(), "edgeApp.event", payloadOf(999)));
}

}  // namespace
}  // namespace outbox
