// The configuration store as one JSON file ("edge-app-config.json") in
// which every value and the policy are sealed separately with AES-256-GCM
// under a key derived (HKDF-SHA256) from the service's client key:
//
//   {
//     "format": "v2",
//     "config": {"<app id>": {"<name>": "<base64 of nonce|ciphertext|tag>"}},
//     "policy": "<sealed policy JSON>"
//   }
//
// Writers (WriteEdgeApp, RemoveEdgeApp, WritePolicy, ReadPolicy) are
// serialised by one lock over the whole read-modify-write; the file is
// replaced only by rename, so Get reads without that lock and sees the old
// text or the new. The parsed file is cached between writes (checked
// against the file's identity, size and modification time at every read),
// so a Get costs one stat and one value's decryption. Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>

#include "internal/edgeapp/config_store.h"

namespace edgeapp {

// Reads the client key file whole and checks its first PEM block: "read
// mTLS key %s: %w", "no PEM block found in mTLS key", "unsupported mTLS key
// type %q".
base::Result<std::string> ReadPEMPrivateKeyFile(const std::string& path);

class EncryptedConfigStore final : public ConfigStore {
 public:
  // Derives the file key from the first PEM block of keyPEM and creates the
  // file's folder (0700); the file itself is neither read nor written here.
  // Temp files that writes cut short by a kill left in that folder (only
  // the names this store makes) are removed.
  static base::Result<std::shared_ptr<EncryptedConfigStore>> Open(const std::string& path, const std::string& keyPEM);
  ~EncryptedConfigStore() override;

  base::Result<std::optional<lua::HostValue>> Get(const std::string& edgeAppID, const std::string& name) override;
  base::Status WriteEdgeApp(const std::string& edgeAppID, const ConfigMap& values) override;
  base::Status RemoveEdgeApp(const std::string& edgeAppID) override;
  base::Status WritePolicy(const TrellanPolicy& policy) override;
  base::Result<TrellanPolicy> ReadPolicy() override;

  const std::string& path() const { return path_; }

  struct File;  // the parsed file

 private:
  EncryptedConfigStore(std::string path, std::array<unsigned char, 32> key);
  base::Result<std::shared_ptr<const File>> read();
  base::Status writeAtomic(const File& f);
  base::Result<std::string> seal(std::string_view plaintext) const;
  base::Result<std::string> open(std::string_view sealed) const;

  const std::string path_;
  const std::array<unsigned char, 32> key_;
  std::mutex mu_;  // serialises the writers' read-modify-write

  struct Cache;
  std::unique_ptr<Cache> cache_;
};

}  // namespace edgeapp
