/*
 * Writes an agent configuration into a fresh temporary folder, runs snmpd on it in the foreground
 * and polls with snmpget until the agent answers. The folder outlives each child, so Stop followed
 * by Start reuses the same configuration, port and persistent state; the destructor deletes it.
 * ready_ records the constructor's start, while later calls to Start report through their return
 * value.
 */
#include "tests/snmp/snmpd_peer.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/free_port.h"

namespace testsupport {

using namespace std::chrono_literals;

SnmpAgent::SnmpAgent(int port) {
  dir_ = MakeTempDir("snmpd_");
  port_ = port ? port : FreeUDPPort();
  // The agent rewrites snmpd.conf in its persistent folder: the
  // configuration lives beside it under another name.
  std::filesystem::create_directories(dir_ + "/state");
  std::ofstream(dir_ + "/agent.conf")
      << "rocommunity " << kCommunity << " 127.0.0.1\n"
      << "createUser " << kUser << " SHA-256 \"" << kAuthPass << "\" AES \"" << kPrivPass << "\"\n"
      << "rouser " << kUser << " priv\n"
      << "sysname " << kSysName << "\n"
      << "override " << kBase << ".1.0 octet_str \"hello\"\n"
      << "override " << kBase << ".2.0 octet_str 0x0001\n"
      << "override " << kBase << ".3.0 integer -7\n"
      << "override " << kBase << ".4.0 counter 5\n"
      << "override " << kBase << ".6.0 timeticks 1234\n"
      << "override " << kBase << ".7.0 object_id .1.3.6.1.4.1.8072\n"
      << "override " << kBase << ".8.0 unsigned 9\n"
      << "override " << kBase << ".10.0 octet_str \"a\tb\"\n";
  ready_ = Start();
}

SnmpAgent::~SnmpAgent() {
  proc_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SnmpAgent::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  // Wait kills the agent if it is still running after five seconds, so the reset below meets a
  // child that is already reaped.
  proc_->Wait(5s);
  proc_.reset();
}

bool SnmpAgent::Start() {
  // A child still running is killed here, which frees the UDP port for its successor.
  proc_.reset();
  ProcessOptions o;
  o.env["SNMP_PERSISTENT_DIR"] = dir_ + "/state";
  o.timeout = std::chrono::hours(1);
  proc_ = std::make_unique<RunningProcess>(
      "/usr/sbin/snmpd",
      std::vector<std::string>{"-f", "-Lf", dir_ + "/snmpd.log", "-C", "-c", dir_ + "/agent.conf", "-m", "", "-I",
                               "-smux", "udp:127.0.0.1:" + std::to_string(port_)},
      o);
  // Ready when an snmpget of sysName answers.
  for (int i = 0; i < 100; ++i) {
    // Each try sends one request without retries and waits 0.1 s; with the 20 ms pause, 100
    // unanswered tries take about 12 seconds. The tool gets its own persistent folder, apart from
    // the agent's.
    auto r = RunProcess("/usr/bin/snmpget",
                        {"-v2c", "-c", kCommunity, "-m", "", "-t", "0.1", "-r", "0", "-Oqv", host(), ".1.3.6.1.2.1.1.5.0"},
                        ProcessOptions{{{"SNMP_PERSISTENT_DIR", dir_ + "/tool"}}, "", 5000ms});
    if (r.exit_code == 0 && r.out.find(kSysName) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace testsupport
