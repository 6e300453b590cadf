// Test and development certificates: an ECDSA P-256 certificate authority and
// server certificates it signs, made on the spot with OpenSSL.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace ost::certs {

struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

// A self-signed CA certificate with its key.
Error makeCA(const std::string& commonName, KeyPair& ca);

// A server certificate signed by `ca` for the given DNS names and IP addresses.
Error makeServerCert(const KeyPair& ca, KeyPair& server,
                     const std::vector<std::string>& dnsNames = {"localhost"},
                     const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

// Writes "ca.pem", "ca-key.pem", "server.pem" and "server-key.pem" into dir
// (created when missing); keys get mode 0600.
Error writeDevCA(const std::string& dir);

}  // namespace ost::certs
