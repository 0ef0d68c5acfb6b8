// A mosquitto 2.0 broker for the tests on 127.0.0.1: a plain listener and,
// when asked, a TLS 1.2 listener that requires a client certificate of the
// test CA. Stopped by its own PID when the object goes; Start brings it back
// on the same ports.
#pragma once

#include <memory>
#include <string>

#include "tests/fakeplatform/test_pki.h"
#include "tests/support/process.h"

namespace testsupport {

class MosquittoBroker {
 public:
  // tls: also a TLS listener; its CA and a client pair are made here.
  // port: the plain listener's (0: a free one).
  explicit MosquittoBroker(bool tls = false, int port = 0);
  ~MosquittoBroker();
  bool ready() const { return ready_; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::string tlsURL() const { return "ssl://127.0.0.1:" + std::to_string(tlsPort_); }
  // The test CA and a client pair it signed (empty without TLS).
  const std::string& caPEM() const { return caPEM_; }
  const fakeplatform::CertPair& client() const { return client_; }

  void Stop() { proc_.reset(); }
  bool Start();

  // mosquitto_pub of one message on the plain listener.
  bool Publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false) const;
  // mosquitto_sub on the plain listener: first count messages as
  // "topic payload" lines (empty when none came within the time).
  std::unique_ptr<RunningProcess> Subscribe(const std::string& filter, int count) const;

 private:
  std::string dir_;
  int port_ = 0, tlsPort_ = 0;
  bool tls_ = false;
  std::string caPEM_;
  fakeplatform::CertPair client_;
  std::unique_ptr<RunningProcess> proc_;
  bool ready_ = false;
};

}  // namespace testsupport
