/*
 * Runs a mosquitto broker on loopback for tests, with a plain listener and, on request, a second
 * one that demands client certificates. The constructor writes the configuration and any PEM files
 * to a temporary directory, then calls Start, which can be called again to restart on the same
 * ports because it reads the same file. Publish and Subscribe run the mosquitto command-line
 * clients against the plain port, even with TLS on.
 */
#include "tests/mqtt/mosquitto_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/free_port.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

bool Accepts(int port) {
  // A bare TCP connect, closed at once: it shows that the port listens, not that MQTT or TLS
  // works.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

MosquittoBroker::MosquittoBroker(bool tls, int port) : tls_(tls) {
  dir_ = MakeTempDir("mosquitto_");
  std::filesystem::permissions(dir_, std::filesystem::perms::all, std::filesystem::perm_options::add);
  port_ = port ? port : FreeTCPPort();
  std::string conf = "per_listener_settings false\nallow_anonymous true\npersistence false\nuser root\n"
                     "log_dest stderr\nlistener " + std::to_string(port_) + " 127.0.0.1\n";
  if (tls_) {
    // The CA lives only for this block, so client_ is the one client certificate a test gets.
    fakeplatform::TestCA ca("mqtt test CA");
    auto server = ca.Issue("broker");
    client_ = ca.Issue("controller");
    caPEM_ = ca.cert_pem();
    fakeplatform::WriteFile(dir_ + "/ca.pem", caPEM_);
    fakeplatform::WriteFile(dir_ + "/server.pem", server.cert_pem);
    fakeplatform::WriteFile(dir_ + "/server.key", server.key_pem);
    tlsPort_ = FreeTCPPort();
    conf += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\ncafile " + dir_ + "/ca.pem\ncertfile " + dir_ +
            "/server.pem\nkeyfile " + dir_ + "/server.key\nrequire_certificate true\ntls_version tlsv1.2\n";
  }
  std::ofstream(dir_ + "/mosquitto.conf") << conf;
  ready_ = Start();
}

MosquittoBroker::~MosquittoBroker() {
  // The broker ends before its directory goes; the error code keeps remove_all from throwing in a
  // destructor.
  proc_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool MosquittoBroker::Start() {
  proc_.reset();
  proc_ = std::make_unique<RunningProcess>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"});
  // Up to 300 tries 10 ms apart, roughly 3 s; with TLS both ports must accept in the same try.
  for (int i = 0; i < 300; ++i) {
    if (Accepts(port_) && (!tls_ || Accepts(tlsPort_))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool MosquittoBroker::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) const {
  std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-m", payload,
                                "-q", std::to_string(qos), "-V", "mqttv5"};
  if (retain) args.push_back("-r");
  return RunProcess("/usr/bin/mosquitto_pub", args).exit_code == 0;
}

// The client exits after count messages or 10 s, whichever comes first, and prints each topic
// before its payload.
std::unique_ptr<RunningProcess> MosquittoBroker::Subscribe(const std::string& filter, int count) const {
  auto p = std::make_unique<RunningProcess>(
      "/usr/bin/mosquitto_sub",
      std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port_), "-t", filter, "-v", "-C",
                               std::to_string(count), "-W", "10", "-V", "mqttv5"});
  return p;
}

}  // namespace testsupport
