/*
 * Small helpers that turn parameters into JSON, reject unusable paths before an actor exists, and
 * take an actor down again.
 */
#include "internal/edgeapp/triggers/params.h"

#include "base/text.h"
#include "internal/edgeapp/json.h"
#include "internal/pathpolicy/lexical.h"

namespace edgeapp {

base::Result<std::string> MustMarshal(const lua::HostMap& params) {
  auto text = EncodeJSON(lua::HostValue(params));
  if (!text) return base::Fail("marshal cron tick params: " + text.error().Text());
  return text;
}

base::Status ValidateBundlePath(std::string_view path) {
  if (path.empty()) return base::Fail("path is required");
  // System calls end a path at the first null byte, so "/a\0b" would open "/a" instead of the path
  // given.
  if (path.find('\0') != std::string_view::npos) return base::Fail("path contains null byte");
  if (!pathpolicy::IsAbsolute(pathpolicy::Flavour::kNative, path)) {
    return base::Fail("path must be absolute: " + std::string(path));
  }
  return {};
}

base::Status StopTriggerActor(dunmarrow::actor::Runtime& rt, const std::string& actorID) {
  const std::string answer = rt.Stop(actorID);
  // An actor that had already stopped counts as success, so it still gets removed below. With any
  // other answer it stays registered.
  if (answer != "stopped" && answer != "already_stopped") {
    return base::Failf("stop {}: {}", base::Quote(actorID), answer);
  }
  if (auto st = rt.RemoveActor(actorID); !st) return base::FailWrap("remove " + base::Quote(actorID), st.error());
  return {};
}

}  // namespace edgeapp
