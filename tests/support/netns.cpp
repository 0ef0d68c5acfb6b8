/*
 * Drives the ip tool to build two namespaces joined by a veth link, and helps run code or commands
 * inside either. Create stops at the first failing step and leaves the cleanup to the destructor,
 * which deletes the namespaces whose names are set. RunIn enters a namespace within this process,
 * while Exec only builds an argument list to be passed to ip.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

constexpr const char* kIP = "/usr/sbin/ip";

bool Ip(const std::vector<std::string>& args, std::string& why) {
  auto r = RunProcess(kIP, args, {.env = {}, .working_dir = "", .timeout = std::chrono::milliseconds(10000)});
  if (r.exit_code == 0) return true;
  why = "ip";
  for (const auto& a : args) why += " " + a;
  why += ": " + r.err;
  return false;
}

}  // namespace

std::unique_ptr<NetnsPair> NetnsPair::Create(const std::string& tag, std::string& why) {
  if (access(kIP, X_OK) != 0) {
    why = "no /usr/sbin/ip (iproute2)";
    return nullptr;
  }
  if (geteuid() != 0) {
    why = "network namespaces need root";
    return nullptr;
  }
  // The PID part keeps the names of parallel test processes apart: tag "t" and PID 123456 give
  // "t23456A" and "t23456B".
  const std::string id = tag + std::to_string(getpid() % 100000);
  std::unique_ptr<NetnsPair> p(new NetnsPair);
  p->a = id + "A";
  p->b = id + "B";
  p->a_ip = "10.77.0.1";
  p->b_ip = "10.77.0.2";
  p->a_ip6 = "fd77::1";
  p->b_ip6 = "fd77::2";
  if (!Ip({"netns", "add", p->a}, why)) return nullptr;
  if (!Ip({"netns", "add", p->b}, why)) {
    // This call did not make B, so its name is cleared to keep the destructor from deleting it.
    p->b.clear();
    return nullptr;  // the destructor removes A
  }
  const std::string va = "va" + id, vb = "vb" + id;
  // Linux limits interface names to 15 characters, hence the cuts. Both ends start in the current
  // namespace under unique names and get their short names only after the move. The routes come
  // last because the kernel refuses a route through a device that is down.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", va.substr(0, 15), "type", "veth", "peer", "name", vb.substr(0, 15)},
      {"link", "set", va.substr(0, 15), "netns", p->a},
      {"link", "set", vb.substr(0, 15), "netns", p->b},
      {"-n", p->a, "link", "set", va.substr(0, 15), "name", "vA"},
      {"-n", p->b, "link", "set", vb.substr(0, 15), "name", "vB"},
      {"-n", p->a, "addr", "add", p->a_ip + "/24", "dev", "vA"},
      {"-n", p->b, "addr", "add", p->b_ip + "/24", "dev", "vB"},
      {"-n", p->a, "addr", "add", p->a_ip6 + "/64", "dev", "vA", "nodad"},
      {"-n", p->b, "addr", "add", p->b_ip6 + "/64", "dev", "vB", "nodad"},
      {"-n", p->a, "link", "set", "lo", "up"},
      {"-n", p->b, "link", "set", "lo", "up"},
      {"-n", p->a, "link", "set", "vA", "up"},
      {"-n", p->b, "link", "set", "vB", "up"},
      {"-n", p->a, "route", "add", "224.0.0.0/4", "dev", "vA"},
      {"-n", p->b, "route", "add", "224.0.0.0/4", "dev", "vB"},
  };
  for (const auto& s : steps) {
    if (!Ip(s, why)) return nullptr;
  }
  return p;
}

NetnsPair::~NetnsPair() {
  std::string ignored;
  if (!a.empty()) Ip({"netns", "del", a}, ignored);
  if (!b.empty()) Ip({"netns", "del", b}, ignored);
}

void NetnsPair::RunIn(const std::string& ns, const std::function<void()>& fn) {
  std::string failure;
  // setns moves only the calling thread, so a throwaway thread enters the namespace and the caller
  // stays where it was. fn must not throw, since an exception leaving a thread's function ends the
  // process.
  std::thread t([&] {
    const std::string path = "/var/run/netns/" + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      failure = "enter " + path + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::vector<std::string> NetnsPair::Exec(const std::string& ns, const std::string& program,
                                         std::vector<std::string> args) {
  std::vector<std::string> out = {"netns", "exec", ns, program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace testsupport
