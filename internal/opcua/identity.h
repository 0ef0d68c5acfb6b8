// The user identity token of ActivateSession, made the way the server's
// user-token policy asks: anonymous, a user name with its password
// encrypted for the server, or an X.509 certificate with a signature.
#pragma once

#include <string_view>

#include "base/error.h"
#include "internal/opcua/client.h"
#include "internal/opcua/crypto.h"
#include "internal/opcua/messages.h"

namespace opcua {

struct IdentityInputs {
  const Identity* identity = nullptr;
  const EndpointDescription* endpoint = nullptr;  // its user-token policies
  const SecurityPolicy* channel_policy = nullptr;  // used when a token policy names none
  const Certificate* server_cert = nullptr;
  std::string_view server_nonce;                   // the latest one of the session
  std::string_view client_cert_der;
  EVP_PKEY* client_key = nullptr;
};

// The token, and for certificate identities its signature in token_signature.
// A password is never put in a token without encryption: when neither the
// token policy nor the channel offers a security policy the call fails.
base::Result<ExtensionObject> BuildIdentityToken(const IdentityInputs& in, SignatureData& token_signature);

}  // namespace opcua
