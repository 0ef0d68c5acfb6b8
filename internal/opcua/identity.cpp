#include "internal/opcua/identity.h"

#include "internal/opcua/binary.h"

namespace opcua {
namespace {

const SecurityPolicy* TokenPolicy(const UserTokenPolicy& tp, const SecurityPolicy* channel) {
  return tp.security_policy_uri.empty() ? channel : PolicyByUri(tp.security_policy_uri);
}

const char* KindName(UserTokenType t) {
  switch (t) {
    case UserTokenType::kUserName: return "user-name";
    case UserTokenType::kCertificate: return "certificate";
    default: return "anonymous";
  }
}

}  // namespace

base::Result<ExtensionObject> BuildIdentityToken(const IdentityInputs& in, SignatureData& token_signature) {
  const Identity& who = *in.identity;
  UserTokenType want = who.kind == Identity::Kind::kUserName      ? UserTokenType::kUserName
                       : who.kind == Identity::Kind::kCertificate ? UserTokenType::kCertificate
                                                                  : UserTokenType::kAnonymous;
  // Among the token policies of the wanted kind, prefer one that protects
  // the secret; skip those naming a policy this client does not implement.
  const UserTokenPolicy* chosen = nullptr;
  for (const auto& tp : in.endpoint->user_identity_tokens) {
    if (tp.token_type != want) continue;
    const SecurityPolicy* p = TokenPolicy(tp, in.channel_policy);
    if (p == nullptr) continue;
    if (chosen == nullptr || !p->none) chosen = &tp;
    if (!p->none) break;
  }
  if (chosen == nullptr) return base::Failf("the server's endpoint accepts no {} identity", KindName(want));
  const SecurityPolicy* p = TokenPolicy(*chosen, in.channel_policy);

  switch (want) {
    case UserTokenType::kAnonymous:
      return MakeExtensionObject(id::kAnonymousIdentityToken, [&](Writer& w) { w.String(chosen->policy_id); });
    case UserTokenType::kUserName: {
      if (p->none) return base::Fail("the server offers no way to protect the password; refusing to send it in clear");
      if (in.server_cert == nullptr) return base::Fail("the server has no certificate to encrypt the password with");
      Writer plain;
      plain.UInt32(static_cast<uint32_t>(who.password.size() + in.server_nonce.size()));
      plain.Append(who.password);
      plain.Append(in.server_nonce);
      auto secret = RsaEncrypt(in.server_cert->key.get(), p->oaep, plain.Bytes());
      if (!secret) return base::FailWrap("encrypt password", secret.error());
      return MakeExtensionObject(id::kUserNameIdentityToken, [&](Writer& w) {
        w.String(chosen->policy_id);
        w.String(who.user_name);
        w.Bytes(*secret);
        w.String(p->asym_encryption_uri);
      });
    }
    case UserTokenType::kCertificate: {
      if (p->none) return base::Fail("the server offers no security policy to sign the certificate identity with");
      if (in.server_cert == nullptr) return base::Fail("the server has no certificate to sign the identity against");
      if (in.client_key == nullptr || in.client_cert_der.empty())
        return base::Fail("a certificate identity needs the client certificate and key");
      std::string data = in.server_cert->der + std::string(in.server_nonce);
      auto sig = RsaSign(in.client_key, p->asym_digest(), data);
      if (!sig) return base::FailWrap("sign identity", sig.error());
      token_signature = SignatureData{std::string(p->asym_signature_uri), *sig};
      return MakeExtensionObject(id::kX509IdentityToken, [&](Writer& w) {
        w.String(chosen->policy_id);
        w.Bytes(in.client_cert_der);
      });
    }
    default:
      return base::Fail("unsupported identity");
  }
}

}  // namespace opcua
