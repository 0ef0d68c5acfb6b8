/*
 * Turns raw bytes into base64 text with OpenSSL's block encoder, for tests that build connect
 * bundles.
 */
#include "tests/fakeclaim/bundle_text.h"

#include <openssl/evp.h>

namespace fakeclaim {

std::string Base64(const std::string& raw) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends: 2 raw bytes need 4 * ((2 + 2) / 3)
  // + 1 = 5.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // Drops that NUL, which n does not count.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace fakeclaim
