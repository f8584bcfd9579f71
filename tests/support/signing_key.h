#pragma once
// An Ed25519 publisher key made with OpenSSL directly, apart from the publishing tool, so
// that tests check the launcher against an independent signer.

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "update/self_update/package_signature.h"

namespace hv::test {

struct SigningKey {
  SigningKey() {
    pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::string raw(32, '\0');
    std::size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &n);
    publicB64 = hv::EncodeBase64(raw);
  }
  // base64 of the signature over `data`.
  std::string Sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return hv::EncodeBase64(sig);
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey{nullptr, EVP_PKEY_free};
  std::string publicB64;
};

}  // namespace hv::test
