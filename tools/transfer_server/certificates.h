// Throw-away TLS material for tests and for trying the daemon by hand: a CA
// and a server certificate it signed for 127.0.0.1, ::1 and localhost.
#pragma once

#include <string>

#include "base/result.h"

namespace vexo::transfer_server {

struct TestCertificates {
  std::string ca_pem;    // the CA certificate: the bundle a client trusts
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key (unencrypted PKCS#8)
};

// Fresh keys (P-256) and certificates valid from an hour ago for a year.
Result<TestCertificates> MakeTestCertificates();

// Writes ca.pem, cert.pem and key.pem (mode 0600) into `dir`, creating it.
Error WriteTestCertificates(const TestCertificates& certs, const std::string& dir);

}  // namespace vexo::transfer_server
