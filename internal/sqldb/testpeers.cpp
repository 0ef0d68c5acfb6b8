#include "internal/sqldb/testpeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/process.h"

namespace sqldb::testpeers {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kPgBin = "/usr/lib/postgresql/15/bin";

bool CanConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool CanConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::copy(path.begin(), path.end(), a.sun_path);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits for a process that is not our child to go; reaps it when it is.
void WaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    if (!Alive(pid)) return;
    std::this_thread::sleep_for(20ms);
  }
}

base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout = 60s) {
  testsupport::ProcessOptions opts;
  opts.timeout = timeout;
  opts.env = {{"LANG", "C"}, {"LC_ALL", "C"}};
  auto r = testsupport::RunProcess(program, args, opts);
  if (r.exit_code != 0) {
    return std::unexpected(base::Error(fmt::format("{} failed ({}): {}{}", program, r.exit_code, r.err, r.out)));
  }
  return r.out;
}

// Runs a program as the postgres user when we are root (initdb refuses root).
base::Result<std::string> RunAsPostgres(const std::string& program, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return Run(program, args);
  std::vector<std::string> all{"-u", "postgres", "--", program};
  all.insert(all.end(), args.begin(), args.end());
  return Run("/usr/sbin/runuser", all);
}

std::string MakeDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

struct Identity {
  uid_t uid;
  gid_t gid;
};

// The postgres user's ids when we are root (the server refuses root).
std::optional<Identity> PostgresIdentity() {
  if (::geteuid() != 0) return std::nullopt;
  auto uid = Run("/usr/bin/id", {"-u", "postgres"});
  auto gid = Run("/usr/bin/id", {"-g", "postgres"});
  if (!uid || !gid) return std::nullopt;
  return Identity{static_cast<uid_t>(std::stoul(*uid)), static_cast<gid_t>(std::stoul(*gid))};
}

// Starts a server as our child, its output into log. It is killed when the
// calling thread ends (PR_SET_PDEATHSIG), so a test binary that crashes or
// is killed leaves no server behind: call this from the thread that lives
// as long as the server (the test's main thread).
base::Result<pid_t> Spawn(const std::vector<std::string>& args, const std::string& log, std::optional<Identity> as) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(base::Error("fork failed"));
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (as && (::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) ::_exit(126);
    // After the change of user, which clears the setting.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Starts a server (once) on ports from pick, trying the next one as long as
// the server found its port taken: another process may bind a port between
// its pick and the server's bind. The port tried last stays in port.
constexpr int kPortAttempts = 5;

template <class LaunchOnce>
base::Status OnFreshPorts(const PortPicker& pick, uint16_t& port, LaunchOnce once) {
  for (int attempt = 1;; ++attempt) {
    port = pick();
    base::Status st = once();
    if (st || attempt == kPortAttempts) return st;
    if (st.error().Text().find("Address already in use") == std::string::npos) return st;
  }
}

}  // namespace

namespace {

std::mutex shared_mu;
PostgresServer* shared_pg = nullptr;    // guarded by shared_mu; deleted at exit
MariaDBServer* shared_maria = nullptr;  // guarded by shared_mu; deleted at exit

[[noreturn]] void CannotStart(const char* what, const base::Error& e) {
  fmt::print(stderr, "cannot start {}: {}\n", what, e.Text());
  std::exit(1);  // not abort: the exit handlers stop what did start
}

void StopShared() {
  std::lock_guard lock(shared_mu);
  delete shared_pg;
  delete shared_maria;
  shared_pg = nullptr;
  shared_maria = nullptr;
}

void StopAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(StopShared); });
}

}  // namespace

void StartSharedServers() {
  StopAtExit();
  std::lock_guard lock(shared_mu);
  // The set-up of each is mostly waiting, so both go side by side; the
  // servers themselves start on this thread, which they must not outlive.
  base::Result<std::unique_ptr<PostgresServer>> pg = std::unexpected(base::Error("not prepared"));
  std::thread prepare_pg([&] {
    if (shared_pg == nullptr) pg = PostgresServer::Prepare();
  });
  base::Result<std::unique_ptr<MariaDBServer>> maria = std::unexpected(base::Error("not prepared"));
  if (shared_maria == nullptr) maria = MariaDBServer::Prepare();
  prepare_pg.join();
  if (shared_pg == nullptr) {
    if (!pg) CannotStart("PostgreSQL", pg.error());
    if (auto st = (*pg)->Launch(testsupport::FreeTCPPort); !st) CannotStart("PostgreSQL", st.error());
    shared_pg = pg->release();
  }
  if (shared_maria == nullptr) {
    if (!maria) CannotStart("MariaDB", maria.error());
    if (auto st = (*maria)->Launch(testsupport::FreeTCPPort); !st) CannotStart("MariaDB", st.error());
    shared_maria = maria->release();
  }
}

PostgresServer& PostgresServer::Shared() {
  StopAtExit();
  std::lock_guard lock(shared_mu);
  if (shared_pg == nullptr) {
    auto s = Start();
    if (!s) CannotStart("PostgreSQL", s.error());
    shared_pg = s->release();
  }
  return *shared_pg;
}

MariaDBServer& MariaDBServer::Shared() {
  StopAtExit();
  std::lock_guard lock(shared_mu);
  if (shared_maria == nullptr) {
    auto s = Start();
    if (!s) CannotStart("MariaDB", s.error());
    shared_maria = s->release();
  }
  return *shared_maria;
}

// ---- PostgreSQL

base::Result<std::unique_ptr<PostgresServer>> PostgresServer::Prepare() {
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  s->dir_ = MakeDir("sqldb-pg-");
  if (s->dir_.empty()) return std::unexpected(base::Error("mkdtemp failed"));
  const std::string data = s->dir_ + "/data";
  fs::create_directories(data);
  // Passwords are checked over TCP (so a wrong one fails as in the field);
  // the socket, which only psql here uses, trusts.
  const std::string pwfile = s->dir_ + "/pw";
  std::ofstream(pwfile) << PostgresServer::kPassword << "\n";
  if (auto as = PostgresIdentity()) {
    for (const auto& p : {s->dir_, data, pwfile}) {
      if (::chown(p.c_str(), as->uid, as->gid) != 0) return std::unexpected(base::Error("chown " + p + " failed"));
    }
  }
  auto init = RunAsPostgres(std::string(kPgBin) + "/initdb",
                            {"-D", data, "-U", "postgres", "--auth-local=trust", "--auth-host=scram-sha-256",
                             "--pwfile=" + pwfile, "-E", "UTF8", "--no-locale", "--no-sync"});
  if (!init) return std::unexpected(init.error());
  return s;
}

base::Status PostgresServer::Launch(const PortPicker& pick) {
  return OnFreshPorts(pick, port_, [this] { return LaunchOnce(); });
}

base::Status PostgresServer::LaunchOnce() {
  std::error_code ec;
  fs::remove(dir_ + "/log", ec);  // so that a failure shows only its own
  auto pid = Spawn({std::string(kPgBin) + "/postgres", "-D", dir_ + "/data", "-c", "listen_addresses=127.0.0.1", "-p",
                    std::to_string(port_), "-k", dir_, "-c", "fsync=off", "-c", "max_connections=60"},
                   dir_ + "/log", PostgresIdentity());
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected(base::Error("postgres exited: " + ReadFile(dir_ + "/log")));
    }
    // A listening server may still refuse sessions while it starts up, so
    // a query decides. It goes over the server's own socket: whatever
    // listens on the port may be another process's.
    if (CanConnect(port_) && Psql("SELECT 1")) return {};
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(base::Error("postgres did not start"));
    std::this_thread::sleep_for(20ms);
  }
}

base::Result<std::unique_ptr<PostgresServer>> PostgresServer::Start(const PortPicker& pick) {
  auto s = Prepare();
  if (!s) return std::unexpected(s.error());
  if (auto st = (*s)->Launch(pick); !st) return std::unexpected(st.error());
  return s;
}

PostgresServer::~PostgresServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string PostgresServer::DSN(const std::string& database) const {
  return fmt::format("host=127.0.0.1 port={} user=postgres password={} dbname={} sslmode=disable", port_, kPassword,
                     database);
}

base::Result<std::string> PostgresServer::Psql(const std::string& sql) const {
  return Run(std::string(kPgBin) + "/psql",
             {"-h", dir_, "-p", std::to_string(port_), "-U", "postgres", "-d", "postgres", "-At", "-v",
              "ON_ERROR_STOP=1", "-c", sql});
}

void PostgresServer::Stop() {
  if (!Alive(pid_)) return;
  ::kill(pid_, SIGINT);  // fast shutdown
  WaitGone(pid_, 10s);
  if (Alive(pid_)) Kill();
  pid_ = -1;
}

void PostgresServer::Kill() {
  if (pid_ <= 0) return;
  // The backends are the postmaster's children; a killed postmaster leaves
  // them to notice on their own, so they are killed too.
  auto children = Run("/usr/bin/pgrep", {"-P", std::to_string(pid_)});
  ::kill(pid_, SIGKILL);
  if (children) {
    size_t i = 0;
    while (i < children->size()) {
      const size_t nl = children->find('\n', i);
      const pid_t c = std::atoi(children->substr(i, nl - i).c_str());
      if (c > 0) ::kill(c, SIGKILL);
      if (nl == std::string::npos) break;
      i = nl + 1;
    }
  }
  WaitGone(pid_, 10s);
  pid_ = -1;
}

// ---- MariaDB

namespace {

// Nothing here needs to survive a crash: no syncing, which otherwise makes
// up most of the set-up time on a busy disk.
const std::vector<std::string> kNoSync{"--innodb-flush-method=nosync", "--innodb-flush-log-at-trx-commit=0",
                                       "--innodb-doublewrite=0"};

}  // namespace

base::Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Prepare() {
  std::unique_ptr<MariaDBServer> s(new MariaDBServer());
  s->dir_ = MakeDir("sqldb-maria-");
  if (s->dir_.empty()) return std::unexpected(base::Error("mkdtemp failed"));
  // A private temporary folder too: servers bootstrapping side by side in
  // /tmp trip over each other's temporary tables.
  fs::create_directories(s->dir_ + "/tmp");
  std::vector<std::string> install{"--no-defaults",
                                   "--user=root",
                                   "--datadir=" + s->dir_ + "/data",
                                   "--tmpdir=" + s->dir_ + "/tmp",
                                   "--auth-root-authentication-method=normal",
                                   "--skip-test-db"};
  install.insert(install.end(), kNoSync.begin(), kNoSync.end());
  auto init = Run("/usr/bin/mariadb-install-db", install);
  if (!init) return std::unexpected(init.error());
  return s;
}

base::Status MariaDBServer::Launch(const PortPicker& pick) {
  return OnFreshPorts(pick, port_, [this] { return LaunchOnce(); });
}

base::Status MariaDBServer::LaunchOnce() {
  std::error_code ec;
  fs::remove(dir_ + "/err.log", ec);  // so that a failure shows only its own
  std::vector<std::string> args{"/usr/sbin/mariadbd",
                                "--no-defaults",
                                "--user=root",
                                "--datadir=" + dir_ + "/data",
                                "--tmpdir=" + dir_ + "/tmp",
                                "--bind-address=127.0.0.1",
                                fmt::format("--port={}", port_),
                                "--socket=" + dir_ + "/sock",
                                "--pid-file=" + dir_ + "/pid",
                                "--log-error=" + dir_ + "/err.log",
                                "--skip-name-resolve",
                                "--innodb-buffer-pool-size=64M",
                                "--skip-log-bin",
                                "--max-connections=100"};
  args.insert(args.end(), kNoSync.begin(), kNoSync.end());
  auto pid = Spawn(args, dir_ + "/out.log", std::nullopt);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  // The server binds its port before it makes its socket, and stops when
  // the bind fails: its socket answering means the port is its own, where
  // another process's listener on it would answer too.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!CanConnectUnix(dir_ + "/sock") || !CanConnect(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected(base::Error("mariadbd exited: " + ReadFile(dir_ + "/err.log")));
    }
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(base::Error("mariadbd did not listen"));
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

base::Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Start(const PortPicker& pick) {
  auto s = Prepare();
  if (!s) return std::unexpected(s.error());
  if (auto st = (*s)->Launch(pick); !st) return std::unexpected(st.error());
  return s;
}

MariaDBServer::~MariaDBServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string MariaDBServer::DSN(const std::string& database) const {
  return fmt::format("root@tcp(127.0.0.1:{})/{}", port_, database);
}

base::Result<std::string> MariaDBServer::Client(const std::string& sql) const {
  return Run("/usr/bin/mariadb", {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port_), "-u", "root",
                                  "--batch", "--skip-column-names", "-e", sql});
}

// The data folder is thrown away, so there is nothing for a clean shutdown
// to save, and it takes seconds.
void MariaDBServer::Stop() { Kill(); }

void MariaDBServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  WaitGone(pid_, 10s);
  pid_ = -1;
}

}  // namespace sqldb::testpeers
