// Redeeming the bundle's single-use claim token for a client certificate.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace provision {

struct ClaimResponse {
  std::string client_cert_pem;
  std::string server_ca_cert_pem;
  std::string tenant_ca_cert_pem;  // optional
};

// Carried by the error for any answer but 200, "claim rejected: 403
// Forbidden: token already used", so callers can recognise it.
struct ClaimRejected : base::ErrorDetail {
  long status = 0;
  std::string body_start;  // at most 512 bytes, trimmed
  ClaimRejected(long s, std::string b) : status(s), body_start(std::move(b)) {}
};

// POSTs {"claim_token","csr_pem"} to claim_url (https only) over TLS 1.2,
// trusting the system roots plus server_ca_pem, without proxy or redirects,
// within 30 s and ctx.
base::Result<ClaimResponse> RedeemClaim(const base::Context& ctx, const std::string& claim_url,
                                        const std::string& claim_token, const std::string& csr_pem,
                                        const std::string& server_ca_pem);

}  // namespace provision
