// A store write that returned success survives the death of the process at
// any moment, and a write cut short leaves both stores readable. A child
// writes configuration values and state in a loop and reports each
// acknowledged write over a pipe; the parent kills it with SIGKILL at a
// random point, reopens both stores and checks every acknowledged write.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "internal/edgeapp/encrypted_config_store.h"
#include "internal/edgeapp/state_store.h"
#include "tests/support/key_pem.h"

namespace edgeapp {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Child(int fd, const std::string& cfgPath, const std::string& statePath, const std::string& key) {
  auto cfg = EncryptedConfigStore::Open(cfgPath, key);
  auto state = SQLiteStateStore::Open(statePath);
  if (!cfg || !state) _exit(2);
  const auto ctx = base::Context::Background();
  for (int64_t seq = 1;; ++seq) {
    const std::string app = "app" + std::to_string(seq % 5);
    ConfigMap values;
    for (int i = 0; i < 20; ++i) values["v" + std::to_string(i)] = lua::HostValue(static_cast<double>(seq));
    if (!(*cfg)->WriteEdgeApp(app, values)) _exit(3);
    if (!(*state)->Set(ctx, app, "seq", std::to_string(seq))) _exit(4);
    if (::write(fd, &seq, sizeof seq) != sizeof seq) _exit(5);
  }
}

TEST(StoresSurviveAKill, AcknowledgedWritesStayAndFilesStayReadable) {
  const fs::path dir = fs::temp_directory_path() / ("edgeapp_crash_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string cfgPath = (dir / "edge-app-config.json").string();
  const std::string statePath = (dir / "edge-app-state.sqlite3").string();
  const std::string key = testsupport::NewP256KeyPEM();
  std::mt19937 rng(std::random_device{}());

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      Child(p[1], cfgPath, statePath, key);
    }
    ::close(p[1]);
    // The kill lands at a random point after the first acknowledged write,
    // however slow the machine is to get the child going.
    int64_t last = 0, seq = 0;
    if (::read(p[0], &seq, sizeof seq) == sizeof seq) last = seq;
    ::usleep(20'000 + rng() % 200'000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
    while (::read(p[0], &seq, sizeof seq) == sizeof seq) last = seq;
    ::close(p[0]);
    ASSERT_GT(last, 0);

    // The last acknowledged write of each app is there, or a later one that
    // was cut short after landing; nothing older, and both files open. A
    // write cut short leaves no temp file once the store is opened again.
    auto cfg = EncryptedConfigStore::Open(cfgPath, key).value();
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".bundle-config-")) << e.path();
    }
    auto state = SQLiteStateStore::Open(statePath).value();
    for (int64_t s = std::max<int64_t>(1, last - 4); s <= last; ++s) {
      const std::string app = "app" + std::to_string(s % 5);
      auto v = cfg->Get(app, "v19");
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      ASSERT_TRUE(v->has_value());
      EXPECT_GE((*v)->AsFloat(), static_cast<double>(s));
      auto st = state->Get(base::Context::Background(), app, "seq").value();
      ASSERT_TRUE(st.has_value());
      EXPECT_GE(std::stoll(*st), s);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace edgeapp
