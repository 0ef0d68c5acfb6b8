/*
 * Runs a real OPC UA server under node for the tests and makes certificates for them. Start
 * installs the node packages if needed, creates a temporary directory, picks a port and launches
 * the server, which counts as up once its log contains READY. That log is also where failures are
 * read from. The process id steers the rest: Stop, Pause and Resume act only while it is positive,
 * and it is set to -1 once the process has been reaped.
 */
#include "internal/opcua/testing.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

extern char** environ;

namespace opcua::testing {
namespace fs = std::filesystem;

namespace {

const char* kServerDir = OPCUA_TEST_SERVER_DIR;

// Returns the first executable of that name in the order of PATH, or an empty string when there is
// none or PATH is unset.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// Runs argv in dir, output to log; returns the exit status.
int RunAndWait(const std::vector<std::string>& argv, const std::string& dir, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit, so it does not run the parent's exit handlers or flush its
    // copied buffers a second time.
    if (chdir(dir.c_str()) != 0) _exit(127);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 127 also stands for a failed chdir or execv in the child; a child ended by a signal has no
  // exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Installs node_modules from the committed lock file, once, even when
// several test processes start at the same moment. The stamp is written
// only after a complete install, so nobody starts a server from a half
// extracted tree.
base::Status EnsurePackages() {
  fs::path dir(kServerDir);
  fs::path marker = dir / "node_modules" / "node-opcua" / "package.json";
  fs::path stamp = dir / "node_modules" / ".controller-installed";
  if (fs::exists(stamp) && fs::exists(marker)) return {};
  std::string lock_path = (dir / ".install.lock").string();
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return base::Fail("cannot create the install lock");
  flock(fd, LOCK_EX);
  base::Status result;
  // Looked at again under the lock: a process that waited while another one installed finds both
  // files now and has nothing to do.
  if (!fs::exists(stamp) || !fs::exists(marker)) {
    std::string npm = FindOnPath("npm");
    if (fs::exists(marker)) {
      // Installed already, by hand or by npm directly: keep it.
    } else if (npm.empty()) {
      result = base::Fail("npm not found");
    } else {
      std::string log = (fs::temp_directory_path() / "opcua-npm-ci.log").string();
      int rc = RunAndWait({npm, "ci", "--no-audit", "--no-fund"}, kServerDir, log);
      if (rc != 0) result = base::Failf("npm ci failed with status {} (see {})", rc, log);
    }
    if (result) std::ofstream(stamp.string()) << "ok\n";
  }
  flock(fd, LOCK_UN);
  close(fd);
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool NodeAvailable(std::string& why) {
  if (FindOnPath("node").empty()) {
    why = "node is not installed; the OPC UA tests need it for their test server";
    return false;
  }
  return true;
}

base::Result<std::unique_ptr<TestServer>> TestServer::Start(Options options) {
  if (auto st = EnsurePackages(); !st) return std::unexpected(st.error());
  std::unique_ptr<TestServer> s(new TestServer());
  s->options_ = options;
  char tmpl[] = "/tmp/opcua-server-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Fail("mkdtemp failed");
  s->dir_ = tmpl;
  // A free port can be taken by another test between its choice and the
  // server's listen: then the server tries another.
  for (int attempt = 1;; attempt++) {
    s->port_ = testsupport::FreeTCPPort();
    auto st = s->Launch();
    if (st) return s;
    // Only a port clash is worth another try. It is recognised by its text, because Launch puts
    // the server's log into its error. The fifth failure is returned whatever its cause.
    if (attempt == 5 || st.error().Text().find("EADDRINUSE") == std::string::npos) return std::unexpected(st.error());
  }
}

// Starts node and polls its log for up to 60 seconds. Restart calls this again with the same port_
// and dir_, so clients find the new process at the old address.
base::Status TestServer::Launch() {
  std::string node = FindOnPath("node");
  std::string log = dir_ + "/server.log";
  std::string script = std::string(kServerDir) + "/server.js";
  // RSA PKCS#1 v1.5 encryption (Basic128Rsa15) is off in this node by default.
  std::vector<std::string> argv = {node, "--security-revert=CVE-2023-46809", script, "--port", std::to_string(port_),
                                   "--pki", dir_ + "/pki"};
  if (options_.reject_unknown_certificates) argv.push_back("--reject-unknown");
  if (options_.fast_variables > 0) {
    argv.push_back("--fast");
    argv.push_back(std::to_string(options_.fast_variables));
  }
  if (!options_.cert_pem.empty()) {
    std::ofstream(dir_ + "/own.pem") << options_.cert_pem;
    std::ofstream(dir_ + "/own.key") << options_.key_pem;
    argv.push_back("--cert");
    argv.push_back(dir_ + "/own.pem");
    argv.push_back("--key");
    argv.push_back(dir_ + "/own.key");
  }
  // After a restart the log of the previous run, with its READY, would still be here, and the loop
  // below must not take it for the new server's.
  fs::remove(log);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added: descriptor 1 must be the log already when 2
  // becomes a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which must not change from here until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, node.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Failf("spawn node: {}", strerror(rc));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = ReadFile(log);
    if (out.find("READY ") != std::string::npos) return {};
    int status;
    // A server that exits early ends the wait at once. It has been reaped here, so its id may be
    // reused by the system and must not be signalled later.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Failf("test server exited: {}", out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stopped before the log is read for the error, so the text is final and no process stays
  // behind.
  Stop();
  return base::Failf("test server did not start: {}", ReadFile(log));
}

std::string TestServer::Url() const { return fmt::format("opc.tcp://127.0.0.1:{}", port_); }

void TestServer::Stop() {
  // To kill, 0 means the caller's own process group and -1 every process it may signal, so neither
  // value may get past this line.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a paused server must run to end
  // 100 rounds of 20 ms leave the server about two seconds to end by itself before it is killed.
  for (int i = 0; i < 100; i++) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void TestServer::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void TestServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

base::Status TestServer::Restart() {
  Stop();
  return Launch();
}

TestServer::~TestServer() {
  // The server has to be gone before its directory is removed, as it keeps its log there.
  Stop();
  std::error_code ec;
  // The overload with an error code reports a failed removal without throwing, which a destructor
  // must not do.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Makes an RSA key and a certificate signed with that same key, and returns both in the encodings
// the tests need. The two day counts are relative to now, so negative ones lie in the past and an
// expired certificate can be made with them.
TestCertificate MakeCertificate(const std::string& uri, int from_days, int to_days, int bits) {
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::time(nullptr)));
  // The offset is in seconds, so -1 day becomes -86400. The cast comes before the multiplication
  // because 36500 days are 3153600000 seconds, more than a 32-bit int holds.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from_days) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(to_days) * 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("controller test client"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("controller"), -1, -1, 0);
  // Issuer and subject are the same name, as the certificate is self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject. The key identifier "hash" is computed
  // from the subject's public key, which is why the key was set earlier.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  std::string san = "URI:" + uri + ",DNS:localhost,IP:127.0.0.1";
  const std::pair<int, std::string> exts[] = {
      {NID_subject_alt_name, san},
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"},
      {NID_ext_key_usage, "serverAuth,clientAuth"},
      {NID_subject_key_identifier, "hash"},
  };
  for (auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the original is freed here.
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields and extensions, so nothing in the certificate may change after
  // this.
  X509_sign(x, pkey, EVP_sha256());

  TestCertificate out;
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, and it is freed below once copied.
  int len = i2d_X509(x, &der);
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  auto to_pem = [](auto&& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data;
    // data points into memory the BIO owns, so it is copied before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  out.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.key_pkcs8_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
  out.key_pkcs1_pem = to_pem([&](BIO* b) {
    PEM_write_bio_PrivateKey_traditional(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  });
  // The key passes to out, which frees it later; only the certificate is freed here.
  out.key = PrivateKey(pkey, EVP_PKEY_free);
  X509_free(x);
  return out;
}

}  // namespace opcua::testing
