// Small owners for OpenSSL objects and its error queue as error values.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace provision {

struct EVPKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};

using PrivateKey = std::unique_ptr<EVP_PKEY, EVPKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

namespace internal {
// The oldest error on OpenSSL's queue of this thread (the queue is cleared),
// or fallback when the queue is empty.
base::Error OpenSSLError(std::string_view fallback);
// Everything written to a memory BIO.
std::string DrainMemBIO(BIO* b);
}  // namespace internal

}  // namespace provision
