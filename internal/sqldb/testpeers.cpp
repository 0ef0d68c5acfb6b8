#include "internal/sqldb/testpeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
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

}  // namespace

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void StartSharedServers() {
  std::thread pg([] { PostgresServer::Shared(); });
  MariaDBServer::Shared();
  pg.join();
}

// ---- PostgreSQL

base::Result<std::unique_ptr<PostgresServer>> PostgresServer::Start() {
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  s->dir_ = MakeDir("sqldb-pg-");
  if (s->dir_.empty()) return std::unexpected(base::Error("mkdtemp failed"));
  const std::string data = s->dir_ + "/data";
  fs::create_directories(data);
  if (::geteuid() == 0) {
    auto pw = Run("/usr/bin/id", {"-u", "postgres"});
    auto gr = Run("/usr/bin/id", {"-g", "postgres"});
    if (!pw || !gr) return std::unexpected(base::Error("no postgres user"));
    const uid_t uid = static_cast<uid_t>(std::stoul(*pw));
    const gid_t gid = static_cast<gid_t>(std::stoul(*gr));
    for (const auto& p : {s->dir_, data}) {
      if (::chown(p.c_str(), uid, gid) != 0) return std::unexpected(base::Error("chown " + p + " failed"));
    }
  }
  // Passwords are checked over TCP (so a wrong one fails as in the field);
  // the socket, which only psql here uses, trusts.
  const std::string pwfile = s->dir_ + "/pw";
  {
    std::ofstream(pwfile) << PostgresServer::kPassword << "\n";
  }
  if (::geteuid() == 0) {
    auto uid = Run("/usr/bin/id", {"-u", "postgres"});
    if (uid && ::chown(pwfile.c_str(), static_cast<uid_t>(std::stoul(*uid)), static_cast<gid_t>(-1)) != 0) {
      return std::unexpected(base::Error("chown " + pwfile + " failed"));
    }
  }
  auto init = RunAsPostgres(std::string(kPgBin) + "/initdb",
                            {"-D", data, "-U", "postgres", "--auth-local=trust", "--auth-host=scram-sha-256",
                             "--pwfile=" + pwfile, "-E", "UTF8", "--no-locale", "--no-sync"});
  if (!init) return std::unexpected(init.error());
  s->port_ = FreePort();
  auto start = RunAsPostgres(std::string(kPgBin) + "/pg_ctl",
                             {"-D", data, "-l", s->dir_ + "/log", "-w", "-o",
                              fmt::format("-c listen_addresses=127.0.0.1 -p {} -k {} -c fsync=off -c max_connections=60",
                                          s->port_, s->dir_),
                              "start"});
  if (!start) return std::unexpected(start.error());
  std::ifstream pidfile(data + "/postmaster.pid");
  pidfile >> s->pid_;
  if (s->pid_ <= 0) return std::unexpected(base::Error("no postmaster.pid"));
  return s;
}

PostgresServer& PostgresServer::Shared() {
  static PostgresServer* shared = [] {
    auto s = Start();
    if (!s) {
      fmt::print(stderr, "cannot start PostgreSQL: {}\n", s.error().Text());
      std::abort();
    }
    PostgresServer* p = s->release();
    std::atexit([] { delete shared; });
    return p;
  }();
  return *shared;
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

base::Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Start() {
  std::unique_ptr<MariaDBServer> s(new MariaDBServer());
  s->dir_ = MakeDir("sqldb-maria-");
  if (s->dir_.empty()) return std::unexpected(base::Error("mkdtemp failed"));
  const std::string data = s->dir_ + "/data";
  // Nothing here needs to survive a crash: no syncing, which otherwise
  // makes up most of the set-up time on a busy disk.
  const std::vector<std::string> nosync{"--innodb-flush-method=nosync", "--innodb-flush-log-at-trx-commit=0",
                                        "--innodb-doublewrite=0"};
  // A private temporary folder too: servers bootstrapping side by side in
  // /tmp trip over each other's temporary tables.
  const std::string tmp = s->dir_ + "/tmp";
  fs::create_directories(tmp);
  std::vector<std::string> install{"--no-defaults", "--user=root", "--datadir=" + data, "--tmpdir=" + tmp,
                                   "--auth-root-authentication-method=normal", "--skip-test-db"};
  install.insert(install.end(), nosync.begin(), nosync.end());
  auto init = Run("/usr/bin/mariadb-install-db", install);
  if (!init) return std::unexpected(init.error());
  s->port_ = FreePort();
  std::vector<std::string> args{"/usr/sbin/mariadbd",
                                      "--no-defaults",
                                      "--user=root",
                                      "--datadir=" + data,
                                      "--tmpdir=" + tmp,
                                      "--bind-address=127.0.0.1",
                                      fmt::format("--port={}", s->port_),
                                      "--socket=" + s->dir_ + "/sock",
                                      "--pid-file=" + s->dir_ + "/pid",
                                      "--log-error=" + s->dir_ + "/err.log",
                                      "--skip-name-resolve",
                                      "--innodb-buffer-pool-size=64M",
                                      "--skip-log-bin",
                                      "--max-connections=100"};
  args.insert(args.end(), nosync.begin(), nosync.end());
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(base::Error("fork failed"));
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  s->pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!CanConnect(s->port_)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      s->pid_ = -1;
      std::ifstream log(s->dir_ + "/err.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return std::unexpected(base::Error("mariadbd exited: " + text));
    }
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(base::Error("mariadbd did not listen"));
    std::this_thread::sleep_for(20ms);
  }
  return s;
}

MariaDBServer& MariaDBServer::Shared() {
  static MariaDBServer* shared = [] {
    auto s = Start();
    if (!s) {
      fmt::print(stderr, "cannot start MariaDB: {}\n", s.error().Text());
      std::abort();
    }
    MariaDBServer* p = s->release();
    std::atexit([] { delete shared; });
    return p;
  }();
  return *shared;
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
