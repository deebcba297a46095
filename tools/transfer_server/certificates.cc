/*
 * Makes a CA and a server certificate in memory with OpenSSL, encodes them as PEM text and, as a
 * separate step, writes that text to three files. The CA comes first, because the server
 * certificate takes its issuer name, its authority key identifier and its signature from the CA.
 * OpenSSL objects sit in unique_ptrs, so every early return frees them. Helpers report failure as
 * a null pointer, false or an empty string, which MakeTestCertificates turns into an Error.
 */
#include "transfer_server/certificates.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

namespace vexo::transfer_server {

namespace {

// Taking the free function as a template argument leaves the deleter without state, so no function
// pointer is stored beside each object.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// In seconds, the unit X509_gmtime_adj takes.
constexpr long kHour = 3600;
constexpr long kYear = 365 * 24 * kHour;

Error fail(const char* what) { return Errorf("could not make test certificates: {}", what); }

// The context names issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates. The subject's public key must therefore be set before this is
// called. X509_add_ext adds a copy, so ext is still freed here.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (itself when
// `issuer` is null), carrying the extensions given as (nid, value) pairs.
CertPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                 std::initializer_list<std::pair<int, const char*>> exts) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // serials are positive
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // Points into cert, which keeps ownership; adding the CN entry below changes the certificate
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 encodes X.509 v3, which extensions require. The start lies an hour back so that a
  // peer whose clock runs slightly behind still accepts the certificate. The issuer name is set
  // last because a self-signed certificate copies its own subject, which needs its CN by then.
  bool ok =
      X509_set_version(cert.get(), 2) == 1 && bn &&
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kHour) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kYear) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1;
  X509* signer = issuer ? issuer : cert.get();
  for (const auto& [nid, value] : exts) ok = ok && addExtension(cert.get(), signer, nid, value);
  // Signing comes last, since the signature covers all the fields and extensions set above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

template <typename Write>
std::string pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return {};
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the string before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Error writeFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Wrap(ErrnoError(errno), "could not create {}", path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may overwrite errno.
      Error err = Wrap(ErrnoError(errno), "could not write {}", path);
      close(fd);
      return err;
    }
    // write may take only part of the data; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  // Some filesystems report a failed write only at close.
  if (close(fd) != 0) return Wrap(ErrnoError(errno), "could not write {}", path);
  return {};
}

}  // namespace

Result<TestCertificates> MakeTestCertificates() {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail("key generation failed");
  CertPtr ca = makeCert(ca_key.get(), "Vexo test CA", nullptr, ca_key.get(),
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  if (!ca) return fail("CA certificate failed");
  // Clients check the host they dialled against the alternative names, so each loopback form is
  // listed. "keyid:always" needs the CA's subject key identifier and fails without it.
  CertPtr server = makeCert(server_key.get(), "localhost", ca.get(), ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return fail("server certificate failed");
  TestCertificates out;
  out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
  out.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; });
  // A null cipher and no passphrase leave the key unencrypted.
  out.key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
           1;
  });
  if (out.ca_pem.empty() || out.cert_pem.empty() || out.key_pem.empty()) {
    return fail("PEM encoding failed");
  }
  return out;
}

Error WriteTestCertificates(const TestCertificates& certs, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("could not create {}: {}", dir, ec.message());
  // The pairs hold pointers, so the PEM texts are not copied. The first failure ends the loop,
  // leaving files already written in place.
  for (const auto& [name, content] :
       {std::pair{"ca.pem", &certs.ca_pem}, std::pair{"cert.pem", &certs.cert_pem},
        std::pair{"key.pem", &certs.key_pem}}) {
    if (Error err = writeFile(dir + "/" + name, *content); err) return err;
  }
  return {};
}

}  // namespace vexo::transfer_server
