/*
 * Does the work of the setup steps on the real machine: it checks the env file, reads and checks a
 * bundle, provisions, and starts the service. The functions share no state and report failure
 * through their result, so the caller sets the order. Only provisioning gets a context with a time
 * limit; the service watch keeps its own deadline.
 */
#include "cmd/trellan-setup/operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "internal/provision/bundle.h"
#include "internal/provision/provision.h"

namespace setup {

base::Result<bool> Configured(const std::string& env_file) {
  struct stat st;
  if (::stat(env_file.c_str(), &st) != 0) {
    // Only a missing file means unconfigured. Any other failure stays an error, or the flow might
    // claim a bundle over a configuration it could not see.
    if (errno == ENOENT) return false;
    return base::Failf("stat {}: {}", env_file, std::strerror(errno));
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) return true;
  return base::Fail("invalid config");
}

base::Result<std::string> ReadBundle(const std::string& path) {
  constexpr size_t kMax = 1048576;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: {}", path, std::strerror(errno));
  // One byte more than the limit, so a file that is too large shows itself by filling the buffer
  // and is never read whole.
  std::string raw(kMax + 1, '\0');
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  raw.resize(static_cast<size_t>(in.gcount()));
  if (raw.empty() || raw.size() > kMax) return base::Fail("invalid bundle size");
  auto text = provision::ParseBundleFile(raw);
  if (!text) return std::unexpected(text.error());
  // Decoded only as a check; the caller gets the text, which is what provisioning takes.
  if (auto decoded = provision::DecodeBundle(*text); !decoded) return std::unexpected(decoded.error());
  return *text;
}

base::Status ProvisionBundle(const std::string& bundle_text, const std::string& env_file, const std::string& cert_dir) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
  auto r = provision::Provision(ctx, bundle_text, env_file, cert_dir);
  cancel();
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status StartAndWatch(service::ServiceManager& manager, const StartTimings& t) {
  auto svc = manager.Open(service::kServiceName);
  if (!svc) return std::unexpected(svc.error());
  auto state = (*svc)->Query();
  if (!state) return std::unexpected(state.error());
  // A service already starting or running is not started again but goes straight to the watch.
  if (*state == service::State::kStopped) {
    if (auto ok = (*svc)->Start(); !ok) return ok;
  }
  const auto deadline = std::chrono::steady_clock::now() + t.deadline;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return base::Fail("service start timeout");
    state = (*svc)->Query();
    if (!state) return std::unexpected(state.error());
    if (*state == service::State::kRunning) {
      // A service may reach running and exit moments later, so it is asked again after a pause; a
      // failed query counts as stopped.
      std::this_thread::sleep_for(t.settle);
      auto again = (*svc)->Query();
      if (!again || *again != service::State::kRunning) return base::Fail("service stopped during startup");
      return {};
    }
    if (*state == service::State::kStopped) return base::Fail("service stopped");
    std::this_thread::sleep_for(t.poll);
  }
}

}  // namespace setup
