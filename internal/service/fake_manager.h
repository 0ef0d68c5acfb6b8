// A service manager kept in a folder, for tests of the service commands and
// the setup program. Per service, "<name>.service" holds its configuration
// (key=value lines) and "<name>.state" its state; "calls" gets one line per
// call made; "fail" may list calls (connect, open, create, recovery, start,
// stop, delete, query), one a line, that then fail with "<call>: injected
// failure". Start moves a stopped service to running, Stop a running one to
// stopped; a test plays the service by rewriting the state file.
#pragma once

#include <memory>
#include <string>

#include "internal/service/service_manager.h"

namespace service {

base::Result<std::unique_ptr<ServiceManager>> ConnectFake(const std::string& dir);

}  // namespace service
