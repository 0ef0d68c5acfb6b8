/*
 * Generates an EC key with OpenSSL and writes it, unencrypted, through a memory BIO into a string.
 */
#include "tests/support/key_pem.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace testsupport {

std::string NewP256KeyPEM() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

}  // namespace testsupport
