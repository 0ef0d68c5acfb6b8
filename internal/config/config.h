// Settings of controller, read once at start from the environment.
//
// The shell merges the env file into the process environment first
// (LoadEnvFile), then calls Load once; nothing re-reads the environment later.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace config {

struct EdgeConfig {
  std::string Host;
  int64_t Port = 0;
  std::string ClientID;
  bool TLS = false;
  std::string WSPath;
  std::chrono::seconds BackoffMax{0};
};

struct LuaConfig {
  int64_t MaxExecutionMS = 0;
  int64_t MaxMemoryMB = 0;
  int64_t PoolSize = 0;
};

struct OfflineBufferConfig {
  bool Enabled = false;
  std::string Path;
  int64_t MaxMessages = 0;
  int64_t DefaultTTLSec = 0;
  int64_t RetryBaseMS = 0;
  int64_t RetryMaxMS = 0;
  int64_t MaxAttempts = 0;
  int64_t FlushBatchSize = 0;
  int64_t CleanupIntervalSec = 0;
  int64_t CleanupMaxEntries = 0;
  int64_t CleanupMaxAgeSec = 0;
};

struct EdgeAppConfig {
  int64_t Workers = 0;
  int64_t PollMS = 0;
  std::string StatePath;
  std::string ConfigPath;
};

struct DiscoveryConfig {
  std::string PreferredIP;
  bool MDNSEnabled = false;
  std::string Name;
  std::vector<std::string> Interfaces;
};

struct TLSConfig {
  std::string CACertPath;
  std::string ClientCertPath;
  std::string ClientKeyPath;
  std::string TenantCACertPath;
  // True when the CA, the client certificate and the client key are all set.
  bool Enabled() const { return !CACertPath.empty() && !ClientCertPath.empty() && !ClientKeyPath.empty(); }
};

struct Config {
  std::string Host;
  int64_t Port = 0;
  std::string LogLevel;
  EdgeConfig Edge;
  LuaConfig Lua;
  OfflineBufferConfig OfflineBuffer;
  EdgeAppConfig EdgeApp;
  DiscoveryConfig Discovery;
  TLSConfig TLS;
  std::string SkeldBaseURL;
};

// Reads every setting, validates the record and returns the first failure.
base::Result<Config> Load();

// The data folder: "Tarnwick/AmblenTrellan" under PROGRAMDATA (/var/lib when
// unset), fixed when the program starts (a PROGRAMDATA set later, e.g. by the env file, does not move it).
const std::string& DataDir();
std::string DefaultCertDir();      // "certs" in the data folder
std::string DefaultOutboxPath();   // "controller-outbox.sqlite3"
std::string DefaultStatePath();    // "edge-app-state.sqlite3"
std::string DefaultAppConfigPath();  // "edge-app-config.json"

// CONFIG_PATH when non-empty, else "controller.env" in the data folder.
std::string EnvFilePath();

// Merges KEY=VALUE lines of the file into the process environment; file
// values override. Open and read failures are returned.
base::Status LoadEnvFile(const std::string& path);

// Writes the env file anew (keys sorted, empty values left out, mode 0600)
// and returns the path written; an empty path means EnvFilePath().
base::Result<std::string> WriteEnvFile(const std::string& path, const std::map<std::string, std::string>& values);

// Joins path elements with the platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace config
