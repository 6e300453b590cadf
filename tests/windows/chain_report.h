// Whether this system's chain engine accepts a test server's certificate under
// the fixture's CA, checked before any test talks to the server: a refusal
// then names what the engine found instead of failing each test of the
// server with a bare "certificate chain is refused".
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace ost::testing {

// The DER bytes of the first certificate of a PEM text; empty when there is none.
inline std::string firstPemCertificate(std::string_view pem) {
  const std::string text(pem);
  DWORD n = 0;
  if (!::CryptStringToBinaryA(text.c_str(), DWORD(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr,
                              nullptr))
    return {};
  std::string der(n, '\0');
  if (!::CryptStringToBinaryA(text.c_str(), DWORD(text.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &n, nullptr, nullptr))
    return {};
  der.resize(n);
  return der;
}

// The names of the trust errors of a chain element or of a whole chain.
inline std::string trustErrorNames(DWORD status) {
  static const std::pair<DWORD, const char*> kNames[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, "not time valid"},
      {CERT_TRUST_IS_REVOKED, "revoked"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID,
       "a signature does not verify (Wine 8 fails ECDSA signatures whose r or s is shorter than 32 bytes, "
       "which tests/windows/fixture.py no longer makes)"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not valid for its use"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "untrusted root"},
      {CERT_TRUST_IS_CYCLIC, "cyclic"},
      {CERT_TRUST_INVALID_EXTENSION, "invalid extension"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "invalid basic constraints"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "partial chain"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames)
    if (status & bit) out += std::string(out.empty() ? "" : "; ") + name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(status));
  return out.empty() ? hex : std::string(hex) + ": " + out;
}

// Empty when the engine builds the server's chain to the CA with no error
// but the CA's being unknown to the system (the client accepts exactly
// that for its own CA); otherwise what it found, certificate by certificate.
inline std::string chainRefusal(std::string_view caPem, std::string_view serverPem) {
  const std::string caDer = firstPemCertificate(caPem), serverDer = firstPemCertificate(serverPem);
  if (caDer.empty() || serverDer.empty()) return "the fixture's CA or server certificate is no PEM certificate";
  PCCERT_CONTEXT ca = ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(caDer.data()),
                                                     DWORD(caDer.size()));
  PCCERT_CONTEXT server = ::CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(serverDer.data()), DWORD(serverDer.size()));
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  std::string out;
  if (!ca || !server || !store) {
    out = "the system cannot read the fixture's certificates";
  } else {
    ::CertAddCertificateContextToStore(store, ca, CERT_STORE_ADD_ALWAYS, nullptr);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!::CertGetCertificateChain(nullptr, server, nullptr, store, &para, 0, nullptr, &chain) || !chain ||
        chain->cChain == 0) {
      out = "no chain could be built from the server's certificate";
    } else {
      const DWORD ignored = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                            CERT_TRUST_IS_OFFLINE_REVOCATION;
      if (chain->TrustStatus.dwErrorStatus & ~ignored) {
        out = "the chain engine refuses the server's certificate under the fixture's CA: " +
              trustErrorNames(chain->TrustStatus.dwErrorStatus);
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        for (DWORD i = 0; i < simple->cElement; ++i) {
          char name[256] = "";
          ::CertGetNameStringA(simple->rgpElement[i]->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                               sizeof name);
          out += std::string("\n  ") + name + ": " + trustErrorNames(simple->rgpElement[i]->TrustStatus.dwErrorStatus);
        }
      }
    }
    if (chain) ::CertFreeCertificateChain(chain);
  }
  if (store) ::CertCloseStore(store, 0);
  if (ca) ::CertFreeCertificateContext(ca);
  if (server) ::CertFreeCertificateContext(server);
  return out;
}

}  // namespace ost::testing
