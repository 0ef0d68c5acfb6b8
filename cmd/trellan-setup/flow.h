// The order of a setup: inspect the machine, choose and check a bundle,
// provision, start the service. The operations are given as functions so the
// front end and the tests supply their own.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace setup {

// The fixed errors the user sees; compare with Is().
const base::Error& ErrInspect();
const base::Error& ErrCancelled();
const base::Error& ErrInvalidBundle();
const base::Error& ErrProvisioning();
const base::Error& ErrStart();

struct Flow {
  std::function<base::Result<bool>()> configured;
  std::function<base::Result<std::string>()> chooseBundle;  // "" when the user cancelled
  std::function<base::Result<std::string>(const std::string& path)> readBundle;
  std::function<base::Status(const std::string& bundle_text)> provisionBundle;
  std::function<base::Status()> startService;

  // One of the fixed errors, the picker's own error, or success. The causes
  // behind the fixed errors are dropped: the user sees the fixed text only.
  base::Status Run() const;
};

}  // namespace setup
