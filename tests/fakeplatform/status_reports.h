// The status reports the gateway sent, for black-box tests.
#pragma once

#include <functional>
#include <optional>

#include "tests/fakeplatform/fake_platform.h"

namespace fakeplatform {

// The first status report that matches, waiting for it.
inline std::optional<v1::ControllerStatusReport> WaitForStatusReport(
    const FakePlatform& platform, const std::function<bool(const v1::ControllerStatusReport&)>& match,
    std::chrono::milliseconds timeout = 15s) {
  std::optional<v1::ControllerStatusReport> found;
  platform.WaitFor(
      [&](const Event& e) {
        if (e.kind != Event::kEnvelope || !e.envelope.has_cast()) return false;
        v1::CloudBoundCast cast;
        if (!cast.ParseFromString(e.envelope.cast().body()) || !cast.has_controller_status()) return false;
        if (!match(cast.controller_status())) return false;
        found = cast.controller_status();
        return true;
      },
      timeout);
  return found;
}

}  // namespace fakeplatform
