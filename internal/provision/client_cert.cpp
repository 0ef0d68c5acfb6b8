#include "internal/provision/client_cert.h"

#include "base/file.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "internal/provision/openssl_util.h"

namespace provision {
namespace {

struct PEMBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~PEMBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return "";
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

}  // namespace

base::Result<ClientCert> ParseClientCertPEM(std::string_view pem) {
  BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PEMBlock block;
  if (!in || PEM_read_bio(in.get(), &block.name, &block.header, &block.data, &block.len) != 1) {
    ERR_clear_error();
    return base::Fail("no PEM block found");
  }
  const unsigned char* p = block.data;
  X509Ptr cert(d2i_X509(nullptr, &p, block.len));
  if (!cert) return base::FailWrap("parse certificate", internal::OpenSSLError("malformed certificate"));

  struct tm tm = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return base::FailWrap("parse certificate", internal::OpenSSLError("bad expiry time"));
  }
  return ClientCert{commonName(cert.get()), std::chrono::system_clock::from_time_t(timegm(&tm))};
}

base::Result<ClientCert> LoadClientCert(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ParseClientCertPEM(*text);
}

}  // namespace provision
