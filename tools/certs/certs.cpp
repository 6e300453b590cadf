/*
 * Makes a self-signed P-256 certificate authority and server certificates signed by it, as PEM
 * text, and can write one pair of each to a folder. Both kinds start from newCert, then get their
 * issuer and extensions, and are signed last, because the signature covers all that was set
 * before. The authority passes between the steps as PEM, which load parses back into OpenSSL
 * objects. Those objects are held by owning pointers, so an early return with an Error frees them.
 */
#include "tools/certs/certs.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "platform/files.h"

namespace ost::certs {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

Error fail(const char* what) { return Error::New(std::string("certificate: ") + what + " failed"); }

Key newKey() { return Key(EVP_EC_gen("P-256")); }

// BIO_get_mem_data points into the BIO's own buffer; the returned string is a copy, so it outlives
// the BIO.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

// Both texts are written before out is touched, so a failure leaves the caller's pair as it was.
// The null cipher means the key's PEM is not encrypted.
Error pemOf(X509* c, EVP_PKEY* k, KeyPair& out) {
  Bio cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cb.get(), c)) return fail("writing the certificate");
  if (!PEM_write_bio_PrivateKey(kb.get(), k, nullptr, nullptr, 0, nullptr, nullptr))
    return fail("writing the key");
  out.certPem = bioText(cb.get());
  out.keyPem = bioText(kb.get());
  return {};
}

// The context supplies what some values are computed from: "hash" takes the public key of cert, so
// that key must be set before this call. X509_add_ext stores a copy, which is why ext is freed on
// success too.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Leaves the issuer, the extensions and the signature to the caller.
Cert newCert(EVP_PKEY* key, const std::string& cn, long days) {
  Cert c(X509_new());
  // Versions count from zero: 2 is X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A cleared top bit keeps the 16-byte serial within 16 bytes as a positive DER integer: 0xFF
  // becomes 0x7F, with no leading zero byte needed.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Starting an hour back lets a machine whose clock runs slightly behind accept a fresh
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 86400L);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrevan development"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

Error load(const KeyPair& pair, Cert& cert, Key& key) {
  Bio cb(BIO_new_mem_buf(pair.certPem.data(), int(pair.certPem.size())));
  Bio kb(BIO_new_mem_buf(pair.keyPem.data(), int(pair.keyPem.size())));
  cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return fail("reading the CA");
  return {};
}

}  // namespace

Error makeCA(const std::string& commonName, KeyPair& ca) {
  Key key = newKey();
  if (!key) return fail("making a key");
  Cert c = newCert(key.get(), commonName, 3650);
  // Issuer equal to subject, signed below with its own key: this makes the certificate a root.
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  if (!addExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(c.get(), c.get(), NID_subject_key_identifier, "hash"))
    return fail("adding extensions");
  if (!X509_sign(c.get(), key.get(), EVP_sha256())) return fail("signing");
  return pemOf(c.get(), key.get(), ca);
}

Error makeServerCert(const KeyPair& ca, KeyPair& server, const std::vector<std::string>& dnsNames,
                     const std::vector<std::string>& ipAddresses) {
  Cert caCert;
  Key caKey;
  if (Error err = load(ca, caCert, caKey)) return err;
  Key key = newKey();
  if (!key) return fail("making a key");
  // The first DNS name wins, then the first address, then "server".
  std::string cn = dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses[0]) : dnsNames[0];
  Cert c = newCert(key.get(), cn, 825);
  X509_set_issuer_name(c.get(), X509_get_subject_name(caCert.get()));
  std::string san;
  auto addName = [&](const char* kind, const std::string& name) {
    if (!san.empty()) san += ',';
    san += kind;
    san += name;
  };
  for (const auto& d : dnsNames) addName("DNS:", d);
  for (const auto& ip : ipAddresses) addName("IP:", ip);
  if (!addExt(c.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(c.get(), caCert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(c.get(), caCert.get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !addExt(c.get(), caCert.get(), NID_subject_alt_name, san.c_str())))
    return fail("adding extensions");
  // The authority's key signs, while the pair returned holds the server's own key.
  if (!X509_sign(c.get(), caKey.get(), EVP_sha256())) return fail("signing");
  return pemOf(c.get(), key.get(), server);
}

Error writeDevCA(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New(format("create %s: %s", dir, ec.message()));
  // Both pairs are made in memory first, so a failure there writes no file.
  KeyPair ca, server;
  if (Error err = makeCA("Ostrevan development CA", ca)) return err;
  if (Error err = makeServerCert(ca, server)) return err;
  if (Error err = files::writeFile(dir + "/ca.pem", ca.certPem, 0644)) return err;
  if (Error err = files::writeFile(dir + "/ca-key.pem", ca.keyPem, 0600)) return err;
  if (Error err = files::writeFile(dir + "/server.pem", server.certPem, 0644)) return err;
  if (Error err = files::writeFile(dir + "/server-key.pem", server.keyPem, 0600)) return err;
  ::chmod((dir + "/ca-key.pem").c_str(), 0600);
  ::chmod((dir + "/server-key.pem").c_str(), 0600);
  return {};
}

}  // namespace ost::certs
