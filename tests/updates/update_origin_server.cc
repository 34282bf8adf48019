/*
 * Serves fixed HTTPS answers from a background thread, so that tests download over a real TLS
 * connection. The constructor makes a key and certificate, writes the certificate as a PEM file
 * for clients to trust, binds port 443 and starts the thread; the destructor stops the server and
 * joins it. The request handler runs outside the test's thread while the test calls set() and
 * requested(), so the answer table and the request log share one mutex.
 */
#include "update_origin_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace quorvan {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A self-signed P-256 certificate for one IP address; the caller owns both objects.
std::pair<X509*, EVP_PKEY*> self_signed(const std::string& address) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "key");
  X509* certificate = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which the extensions added below need.
  X509_set_version(certificate, 2);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the number below 2^127, so its DER form needs no leading zero byte
  // for the sign.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Validity starts an hour ago, so a small clock difference cannot make the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(certificate, name);
  add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
  // Clients that connect to an IP address match it against this entry.
  add_extension(certificate, NID_subject_alt_name, "IP:" + address);
  require(X509_sign(certificate, key, EVP_sha256()) > 0, "signature");
  return {certificate, key};
}

}  // namespace

UpdateOriginServer::UpdateOriginServer(const std::string& address, const std::filesystem::path& directory)
    : origin_("https://" + address), ca_bundle_(directory / "origin-ca.pem") {
  auto [certificate, key] = self_signed(address);
  {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is written before BIO_free; the temporary stream
    // closes the file when the statement ends.
    std::ofstream(ca_bundle_, std::ios::binary).write(data, size);
    BIO_free(bio);
  }
  server_ = std::make_unique<httplib::SSLServer>(certificate, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
  require(server_->is_valid(), "server");
  server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      // Logged before the lookup, so paths answered with 404 are recorded too.
      requested_.push_back(request.path);
      auto found = answers_.find(request.path);
      if (found == answers_.end()) {
        response.status = 404;
        return;
      }
      answer = found->second;
    }
    response.status = answer.status;
    if (!answer.location.empty()) response.set_header("Location", answer.location);
    response.set_content(answer.body + std::string(answer.extra_bytes, 'X'), "application/octet-stream");
  });
  // Binding before the thread starts turns a busy port or absent address into an exception here.
  require(server_->bind_to_port(address, 443), "listen");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls up to 1000 times, 2 ms apart, so about two seconds at most.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

UpdateOriginServer::~UpdateOriginServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void UpdateOriginServer::set(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::vector<std::string> UpdateOriginServer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace quorvan
