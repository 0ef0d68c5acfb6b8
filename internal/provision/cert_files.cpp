/*
 * Stores a client key, its certificate and the CAs as one set. WriteCertMaterial prepares the
 * folder and picks the standard names, then hands over to WriteCertFiles, which stages each file
 * before it commits the first. Errors from writing are wrapped with the name of the step that
 * failed.
 */
#include "internal/provision/cert_files.h"

#include <optional>
#include <vector>

#include "internal/provision/atomic_file.h"
#include "internal/provision/keys.h"

namespace provision {

CertPaths CertPaths::InDir(const std::string& dir) {
  // "/x" and "/x/" give the same paths. An empty dir would give "/client.key" in the root folder,
  // which is why WriteCertMaterial refuses it beforehand.
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  return {prefix + kClientKeyFile, prefix + kClientCertFile, prefix + kServerCAFile, prefix + kTenantCAFile};
}

namespace {

base::Status checkMaterial(const CertMaterial& m) {
  if (m.client_cert_pem.empty()) return base::Fail("ClientCertPEM is required");
  if (m.client_key == nullptr) return base::Fail("ClientKey is required");
  if (m.server_ca_pem.empty()) return base::Fail("ServerCACertPEM is required");
  return {};
}

}  // namespace

base::Status WriteCertFiles(const CertPaths& paths, const CertMaterial& m) {
  if (auto ok = checkMaterial(m); !ok) return ok;
  auto key_pem = EncodeKeyPKCS8(m.client_key);
  if (!key_pem) return std::unexpected(key_pem.error());

  struct Item {
    const char* what;
    const std::string* path;
    const std::string* data;
    mode_t mode;
  };
  // The items point into paths, m and key_pem, which outlive them. Their order is also the commit
  // order, and staged[i] belongs to items[i].
  std::vector<Item> items = {
      {"write client key", &paths.client_key, &*key_pem, 0600},
      {"write client cert", &paths.client_cert, &m.client_cert_pem, 0644},
      {"write server CA", &paths.server_ca, &m.server_ca_pem, 0644},
  };
  if (!m.tenant_ca_pem.empty()) items.push_back({"write tenant CA", &paths.tenant_ca, &m.tenant_ca_pem, 0644});

  std::vector<StagedFile> staged;
  for (const Item& item : items) {
    auto file = StagedFile::Write(*item.path, *item.data, item.mode);
    if (!file) return base::FailWrap(item.what, file.error());  // staged temporaries are removed
    staged.push_back(std::move(*file));
  }
  for (size_t i = 0; i < staged.size(); ++i) {
    if (auto ok = staged[i].Commit(); !ok) return base::FailWrap(items[i].what, ok.error());
  }
  return {};
}

base::Status WriteCertMaterial(const std::string& dir, const CertMaterial& m) {
  if (dir.empty()) return base::Fail("cert dir is required");
  // WriteCertFiles checks this again; checking here keeps incomplete material from creating the
  // folder.
  if (auto ok = checkMaterial(m); !ok) return ok;
  if (auto ok = MakeDirs(dir, 0700); !ok) return base::FailWrap("create cert dir", ok.error());
  return WriteCertFiles(CertPaths::InDir(dir), m);
}

}  // namespace provision
