#include "internal/provision/openssl_util.h"

#include <openssl/err.h>

namespace provision::internal {

base::Error OpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(buf);
}

std::string DrainMemBIO(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace provision::internal
