// The work behind the setup flow that does not depend on the front end:
// inspecting the env file, reading a bundle file, provisioning, starting the
// service and watching that it keeps running.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "internal/service/service_manager.h"

namespace setup {

// The env file: missing -> false; a regular file with content
// -> true; a folder or an empty file -> "invalid config"; other failures as
// they are.
base::Result<bool> Configured(const std::string& env_file);

// The bundle text of a file of at most 1 MiB, checked without network use.
base::Result<std::string> ReadBundle(const std::string& path);

// Provisions with a 90 s limit into env_file and cert_dir.
base::Status ProvisionBundle(const std::string& bundle_text, const std::string& env_file, const std::string& cert_dir);

struct StartTimings {
  std::chrono::milliseconds deadline{30000};  // for the service to reach running
  std::chrono::milliseconds settle{2000};     // it must still run after this
  std::chrono::milliseconds poll{200};
};

// Starts the service when it is stopped and waits until it runs and keeps running.
base::Status StartAndWatch(service::ServiceManager& manager, const StartTimings& timings = {});

}  // namespace setup
