// SHA-256 and random bytes from OpenSSL; the rest of the module is portable (crypto.cpp).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/crypto.h"

namespace ost {

// Owns the OpenSSL context, which is freed together with the Sha256 object.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) {
  // An empty view may carry a null pointer, so nothing is passed on for zero bytes.
  if (n) EVP_DigestUpdate(impl_->ctx, data, n);
}

std::string Sha256::hexDigest() {
  // Sized for OpenSSL's largest digest; len comes back as 32 for SHA-256, which makes 64 hex
  // digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

Error randomBytes(size_t n, std::string& out) {
  out.assign(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    return Error::New("random: the system's random source failed");
  return {};
}

}  // namespace ost
