/*
 * Carries out the configure command: it takes a bundle as text or as a file, works out where the
 * env file and the certificates go, and has both written by provision::Provision. Arguments are
 * reordered before parsing, so flags may also follow the bundle. Paths and bundle are settled
 * before provisioning starts, and a failure there counts as a usage error, while a failed
 * provisioning gives the general failure code.
 */
#include "cmd/trellanapp/configure.h"

#include "base/file.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"
#include "cmd/trellanapp/app.h"
#include "cmd/trellanapp/flags.h"
#include "internal/config/config.h"
#include "internal/provision/bundle.h"
#include "internal/provision/provision.h"

namespace trellanapp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kProvisionTimeout = 60s;
constexpr char kUsageLine[] = "usage: amblen-trellan configure [flags] <BASE64_BUNDLE_OR_FILE>";

// True for whatever exists and is not a directory, so a pipe or a device passes too. Links are
// followed.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Works on the text of the path alone: links are not resolved and the path need not exist.
base::Result<std::string> absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return base::Fail(ec.message());
  // Normalising keeps a trailing slash, so "/srv/certs/" is cut to "/srv/certs" below, while the
  // root "/" stays whole.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A bare file name has no parent, so "controller.env" gives ".".
std::string folderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

}  // namespace

// Moves flags, with their values, ahead of the positional arguments and keeps the order within
// each group. With "path" in value_flags, {"bundle", "--path", "/x"} becomes {"--path", "/x",
// "bundle"}.
std::vector<std::string> ReorderFlagsFirst(const std::vector<std::string>& args,
                                           const std::set<std::string>& value_flags) {
  std::vector<std::string> flags, positional;
  bool saw_terminator = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      saw_terminator = true;
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" is too short to be a flag and stays positional.
    if (arg.size() > 1 && arg[0] == '-') {
      flags.push_back(arg);
      const std::string name = arg.substr(arg.find_first_not_of('-'));
      // The next argument is taken along only for a listed flag without "=". "--path=/x" already
      // holds its value, and a "--path" at the very end goes on alone for the parser to judge.
      if (arg.find('=') == std::string::npos && value_flags.contains(name) && i + 1 < args.size()) {
        flags.push_back(args[++i]);
      }
      continue;
    }
    positional.push_back(arg);
  }
  // Keeps arguments that came after "--" positional even when they look like flags.
  if (saw_terminator) flags.push_back("--");
  flags.insert(flags.end(), positional.begin(), positional.end());
  return flags;
}

bool LooksLikeDir(const std::string& path) {
  // A closing separator is enough, so a directory that does not exist yet is recognised as well.
  if (path.ends_with('/') || path.ends_with('\\')) return true;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<std::string> ResolveBundleArg(const std::string& arg) {
  // An argument that names no file is taken to be the bundle text itself and returned unchecked.
  if (!isRegularFile(arg)) return arg;
  auto content = base::ReadFile(arg);
  if (!content) return base::FailWrap(fmt::format("read bundle file {}", base::Quote(arg)), content.error());
  auto bundle = provision::ParseBundleFile(*content);
  if (!bundle) return base::FailWrap(base::Quote(arg), bundle.error());
  return bundle;
}

base::Result<ConfigurePaths> ResolveConfigurePaths(const std::string& path_flag, const std::string& cert_dir_flag) {
  ConfigurePaths out{path_flag, cert_dir_flag};
  // The order matters: the file name is added first, because the certificate folder is derived
  // from the finished env path. With "conf/" given in "/srv", the results are
  // "/srv/conf/controller.env" and "/srv/conf/certs". With neither flag given both stay empty and
  // go to Provision that way.
  if (!out.env_path.empty() && LooksLikeDir(out.env_path)) out.env_path = config::JoinPath(out.env_path, "controller.env");
  if (out.cert_dir.empty() && !out.env_path.empty()) out.cert_dir = config::JoinPath(folderOf(out.env_path), "certs");
  if (!out.env_path.empty()) {
    auto abs = absolute(out.env_path);
    if (!abs) return base::FailWrap("resolve --path", abs.error());
    out.env_path = *abs;
  }
  if (!out.cert_dir.empty()) {
    auto abs = absolute(out.cert_dir);
    if (!abs) return base::FailWrap("resolve --cert-dir", abs.error());
    out.cert_dir = *abs;
  }
  return out;
}

int RunConfigure(const std::vector<std::string>& args) {
  std::string path_flag, cert_dir_flag;
  FlagSet flags("configure", stderr);
  flags.StringVar(&path_flag, "path", "", "Path to env file (default: " + config::EnvFilePath() + ")");
  flags.StringVar(&cert_dir_flag, "cert-dir", "",
                  "Directory to hold mTLS material (default: " + config::DefaultCertDir() + ")");
  flags.SetUsage([&flags] {
    fmt::print(stderr, "{}\n", kUsageLine);
    flags.PrintDefaults();
  });

  // The set must name each flag above that takes a value. One left out would have its value moved
  // behind the flags and counted as a positional argument.
  if (!flags.Parse(ReorderFlagsFirst(args, {"path", "cert-dir"}))) return kExitUsage;
  if (flags.Args().size() != 1) {
    flags.PrintUsage();
    return kExitUsage;
  }

  auto bundle = ResolveBundleArg(flags.Args()[0]);
  if (!bundle) {
    fmt::print(stderr, "configure: {}\n", bundle.error());
    return kExitUsage;
  }
  auto paths = ResolveConfigurePaths(path_flag, cert_dir_flag);
  if (!paths) {
    fmt::print(stderr, "configure: {}\n", paths.error());
    return kExitUsage;
  }

  // The 60 s start only here, so reading the bundle and resolving paths do not use them up.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProvisionTimeout);
  auto result = provision::Provision(ctx, *bundle, paths->env_path, paths->cert_dir);
  cancel();
  if (!result) {
    fmt::print(stderr, "configure error: {}\n", result.error());
    return kExitFailure;
  }
  fmt::print("Provisioned {}\n  env:   {}\n  certs: {}\n", result->Identity, result->EnvPath, result->CertDir);
  // The hint appears only when --path was given, and it shows the path from the result, not the
  // flag as typed.
  if (!path_flag.empty()) fmt::print("\nStart the daemon with:\n  amblen-trellan --config {}\n", result->EnvPath);
  return kExitOK;
}

}  // namespace trellanapp
