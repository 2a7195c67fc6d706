#pragma once
// Loopback test servers (plain HTTP or HTTPS) and the self-signed
// certificates they present, made fresh at test time.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace quorrel::test {

// A self-signed certificate with its key. `sha256Hex` is the lower-case
// digest of the certificate's DER encoding, as the account API pin holds it.
struct TestCert {
  TestCert();
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string der;
  std::string sha256Hex;
};

// An httplib server on a loopback address, run on its own thread until the
// object goes away. Register handlers on server() before start().
class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer();
  // HTTPS presenting `cert` (which must outlive the server).
  explicit LoopbackServer(const TestCert& cert);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Listens on `host` at a port the system picks; returns false on failure.
  bool start(const std::string& host);
  // Listens on `host`:`port`; returns false on failure.
  bool start(const std::string& host, int port);
  int port() const { return port_; }
  // "http://host:port" or "https://host:port".
  std::string url() const;

 private:
  bool run();
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = -1;
  bool tls_ = false;
};

// The lower-case SHA-256 hex digest of `data`.
std::string sha256Hex(const std::string& data);

}  // namespace quorrel::test
