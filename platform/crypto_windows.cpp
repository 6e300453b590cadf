// SHA-256 and random bytes from the system's BCrypt; the rest of the module is portable (crypto.cpp).
#include <windows.h>
#include <bcrypt.h>

#include "platform/crypto.h"

namespace ost {

namespace {

// The SHA-256 provider, opened once: its handle may be shared by every hash
// object of the process.
BCRYPT_ALG_HANDLE sha256Algorithm() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE();
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // BCrypt keeps the hash object in memory of its own when given none.
  if (BCRYPT_ALG_HANDLE alg = sha256Algorithm()) ::BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0 && impl_->hash) {
    // BCrypt takes a ULONG length.
    const ULONG chunk = ULONG(n < (1u << 30) ? n : (1u << 30));
    ::BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

std::string Sha256::hexDigest() {
  unsigned char md[32] = {};
  if (impl_->hash) ::BCryptFinishHash(impl_->hash, md, sizeof md, 0);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

Error randomBytes(size_t n, std::string& out) {
  out.assign(n, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  while (n > 0) {
    const ULONG chunk = ULONG(n < (1u << 30) ? n : (1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return Error::New("random: the system's random source failed");
    p += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace ost
