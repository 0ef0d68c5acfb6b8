// The configure command: provisions this machine from a connect bundle.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace trellanapp {

// args are those after the word "configure"; returns the exit code.
int RunConfigure(const std::vector<std::string>& args);

// Moves every flag (with the value of a value flag given as the next
// argument) before the positional arguments, so flags may follow the bundle.
std::vector<std::string> ReorderFlagsFirst(const std::vector<std::string>& args,
                                           const std::set<std::string>& value_flags);

// An existing file is read and its bundle extracted; anything else is the
// bundle text itself.
base::Result<std::string> ResolveBundleArg(const std::string& arg);

struct ConfigurePaths {
  std::string env_path;  // empty: the default env file
  std::string cert_dir;  // empty: the default certificate folder
};
// A --path naming a folder means "controller.env" in it; without --cert-dir
// the certificates go to "certs" beside the env file. Results are absolute.
base::Result<ConfigurePaths> ResolveConfigurePaths(const std::string& path_flag, const std::string& cert_dir_flag);

bool LooksLikeDir(const std::string& path);

}  // namespace trellanapp
