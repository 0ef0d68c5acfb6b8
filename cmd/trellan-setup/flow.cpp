/*
 * Runs the setup steps in a fixed order and turns a failed step into an error with fixed text.
 * Each accessor hands out one function-local static, so repeated calls give the same object and
 * Is() can match it by identity. Run stops at the first failure, so a later step can rely on the
 * earlier ones having succeeded.
 */
#include "cmd/trellan-setup/flow.h"

namespace setup {

const base::Error& ErrInspect() {
  static const base::Error e("could not inspect the existing configuration; no provisioning was attempted");
  return e;
}
const base::Error& ErrCancelled() {
  static const base::Error e("setup was cancelled; Amblen Trellan is installed and can be configured later");
  return e;
}
const base::Error& ErrInvalidBundle() {
  static const base::Error e(
      "the selected file is not a valid Amblen Trellan bundle; nothing was sent to the platform, so you can choose "
      "the downloaded bundle file and run setup again");
  return e;
}
const base::Error& ErrProvisioning() {
  static const base::Error e(
      "provisioning did not complete; ask your administrator to check the bundle and network before retrying "
      "because a one-time bundle may already have been claimed");
  return e;
}
const base::Error& ErrStart() {
  static const base::Error e(
      "configuration is saved, but the service did not remain running; check the service log and run Amblen "
      "Trellan Setup again without claiming another bundle");
  return e;
}

base::Status Flow::Run() const {
  auto is_configured = configured();
  if (!is_configured) return base::Fail(ErrInspect());
  // A configured machine goes straight to the start, so no second bundle is claimed just to get
  // the service running.
  if (!*is_configured) {
    auto path = chooseBundle();
    if (!path) return std::unexpected(path.error());
    if (path->empty()) return base::Fail(ErrCancelled());
    auto text = readBundle(*path);
    // Reading comes before provisioning so that the promise in ErrInvalidBundle, that nothing was
    // sent, holds.
    if (!text) return base::Fail(ErrInvalidBundle());
    if (!provisionBundle(*text)) return base::Fail(ErrProvisioning());
  }
  if (!startService()) return base::Fail(ErrStart());
  return {};
}

}  // namespace setup
