/*
 * Makes self-signed certificates in memory and runs httplib servers on threads of their own. Both
 * start overloads bind on the caller's thread and then go through run, which returns true once the
 * accept loop is going, so requests can follow at once. The destructor stops that loop before it
 * joins the thread, as the join would otherwise not return.
 */
#include "support/tls_fixture.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <chrono>

namespace quorrel::test {

TestCert::TestCert() {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  // The hash and DER text stay empty in this case; the destructor's free calls accept null.
  if (key == nullptr || cert == nullptr) return;
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Offsets in seconds from now: valid from one hour ago until one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
  // last because the signature covers the fields set above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  int length = i2d_X509(cert, &out);
  if (length > 0) {
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
  }
  // The qualifier is needed because the member of the same name hides the function.
  sha256Hex = test::sha256Hex(der);
}

TestCert::~TestCert() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    // High half first, so the byte 0xA7 becomes "a7".
    text += hex[byte >> 4];
    text += hex[byte & 0xF];
  }
  return text;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const TestCert& cert)
    : server_(std::make_unique<httplib::SSLServer>(cert.cert, cert.key)), tls_(true) {}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool LoopbackServer::start(const std::string& host) {
  host_ = host;
  port_ = server_->bind_to_any_port(host);
  return port_ > 0 && run();
}

bool LoopbackServer::start(const std::string& host, int port) {
  host_ = host;
  if (!server_->bind_to_port(host, port)) return false;
  port_ = port;
  return run();
}

bool LoopbackServer::run() {
  if (!server_->is_valid()) return false;
  // The socket already listens, so requests queue until the thread accepts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop has started would be lost and leave it running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::string LoopbackServer::url() const {
  return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

}  // namespace quorrel::test
