/*
 * Hashes passwords with OpenSSL's scrypt and checks them against stored records. hashPassword
 * draws a salt, derives the hash at the cost fixed in the constants and writes cost, salt and hash
 * into one text. checkPassword splits that text, takes the cost and the hash length from it rather
 * than from the constants, and derives again to compare.
 */
#include "tools/devserver/password.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdint>
#include <vector>

#include "platform/crypto.h"

namespace ost::devserver {

namespace {

// The interactive-login cost of the scrypt paper: 16 MiB and a few tens of
// milliseconds per attempt here.
constexpr std::uint64_t kN = 1 << 14;
constexpr std::uint32_t kR = 8;
constexpr std::uint32_t kP = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

Error scrypt(std::string_view password, const std::string& salt, std::uint64_t n, std::uint32_t r, std::uint32_t p,
             size_t length, std::string& out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (!kdf) return Error::New("scrypt is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go whether or not ctx
  // was made.
  EVP_KDF_free(kdf);
  if (!ctx) return Error::New("scrypt: out of memory");
  // scrypt's main table takes 128 * n * r bytes; the limit allows twice that plus 1 MiB. With n =
  // 16384 and r = 8, 16 MiB are needed and 33 MiB allowed.
  std::uint64_t maxmem = 128 * n * r * 2 + (1 << 20);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  out.assign(length, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Error::New("scrypt failed");
  return {};
}

// Keeps empty parts, so a$$b gives three; the loop runs one past the end to push the last part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Ten digits at most fit 64 bits, so stoull cannot throw; zero is refused.
bool parseNumber(const std::string& s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(s);
  return out > 0 && out <= max;
}

}  // namespace

Error hashPassword(std::string_view password, std::string& out) {
  std::string salt, hash;
  if (Error err = randomBytes(kSaltBytes, salt)) return err;
  if (Error err = scrypt(password, salt, kN, kR, kP, kHashBytes, hash)) return err;
  out = format("scrypt$%d$%d$%d$%s$%s", kN, kR, kP, base64Encode(salt), base64Encode(hash));
  return {};
}

bool checkPassword(std::string_view password, const std::string& stored) {
  std::vector<std::string> parts = split(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  // n & (n - 1) is 0 just for powers of two, which scrypt requires: 16384 passes, 16385 leaves
  // 16384 and fails.
  std::uint64_t n = 0, r = 0, p = 0;
  // Bounds keep a damaged record from asking for gigabytes.
  if (!parseNumber(parts[1], 1 << 20, n) || (n & (n - 1)) != 0 || !parseNumber(parts[2], 32, r) ||
      !parseNumber(parts[3], 16, p)) {
    return false;
  }
  std::string salt, want, got;
  if (!base64Decode(parts[4], salt) || !base64Decode(parts[5], want) || want.size() < 16 || want.size() > 64) return false;
  // An error from scrypt counts as no match. The derived hash is made as long as the stored one.
  if (scrypt(password, salt, n, std::uint32_t(r), std::uint32_t(p), want.size(), got)) return false;
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

}  // namespace ost::devserver
