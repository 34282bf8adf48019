/*
 * Builds a throwaway PKI with OpenSSL: a self-signed CA and a server certificate signed by it,
 * each with its own P-256 key, written out as PEM files. Each certificate is filled in first, then
 * given its extensions and signed last, since the signature covers everything set before it. The
 * CA key is never written and is freed on return, so no further certificate can be issued under
 * the same CA. Failures caught by require() surface as std::runtime_error.
 */
#include "test_certificates.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "platform/atomic_file.h"

namespace quorvan::machine_center {
namespace {

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePointer = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate generation failed: ") + what);
}

KeyPointer new_key() {
  KeyPointer key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  require(key != nullptr, "key");
  return key;
}

// `value` uses OpenSSL's configuration syntax. The context names issuer and subject so that "hash"
// and "keyid" can be worked out from the certificates, which therefore need their public keys set
// beforehand.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension");
  // X509_add_ext() stores a copy, at the end because of -1, so the original is still freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

CertificatePointer new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  CertificatePointer certificate(X509_new(), X509_free);
  require(certificate != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial positive in DER without an extra leading zero byte, so
  // it stays within 16 bytes; a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Starting an hour in the past lets clients whose clock runs slightly behind accept the
  // certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quorvan reference machine center"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, as a self-signed CA must.
  X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
  return certificate;
}

std::string pem_of(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before BIO_free().
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// Without a cipher or passphrase the key is written unencrypted, so the server can load it
// unattended.
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

bool is_ip_address(const std::string& text) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

TestCertificateFiles generate_test_certificates(const std::filesystem::path& directory,
                                                const std::vector<std::string>& names) {
  require(!names.empty(), "no server name");
  std::filesystem::create_directories(directory);

  KeyPointer ca_key = new_key();
  CertificatePointer ca = new_certificate(ca_key.get(), "Quorvan reference test CA", nullptr);
  // pathlen:0 lets this CA sign end certificates but no further CAs.
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  KeyPointer server_key = new_key();
  CertificatePointer server = new_certificate(server_key.get(), names.front(), ca.get());
  std::string alternative;
  // Joins the names into one list: a host name h followed by an IP literal x gives "DNS:h,IP:x".
  // TLS clients match addresses against IP entries, not DNS ones.
  for (const std::string& name : names)
    alternative += (alternative.empty() ? "" : ",") + std::string(is_ip_address(name) ? "IP:" : "DNS:") + name;
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, alternative);
  // Copies the CA's subject key identifier, so that extension must already be on the CA
  // certificate.
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  require(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  TestCertificateFiles files{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
  write_file_atomically(files.ca_certificate, pem_of(ca.get()));
  write_file_atomically(files.server_certificate, pem_of(server.get()));
  // Only the owner may read or write the key, unlike the two certificates, which are public.
  write_file_atomically(files.server_key, pem_of(server_key.get()), WriteMode::replace_existing,
                        std::filesystem::perms(0600));
  return files;
}

}  // namespace quorvan::machine_center
