#pragma once
// Fakes of the service for the directory tests: account API servers that
// record what reached them, and stored server lists that point at them.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "support/search_fixture.h"
#include "support/tls_fixture.h"

namespace quorrel::test {

// Makes `list` the list in use by storing it in the data folder; its
// "version" is set above the built-in one unless it has one.
inline void storeList(json list) {
  if (!list.contains("version")) list["version"] = builtinVersion() + 5;
  (void)writeFileAtomic(dataPath("servers.json"), list.dump(), 0600);
}

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string contentType;
  std::string authorization;  // "(none)" when the header was absent
};

// An account API server on a loopback address, presenting its own
// certificate, answering every request with the set status and body.
class ApiServer {
 public:
  // Presents `shared` when given, else a certificate of its own.
  explicit ApiServer(const std::string& host, const TestCert* shared = nullptr)
      : own_(shared ? nullptr : std::make_unique<TestCert>()),
        cert_(shared ? *shared : *own_),
        server_(cert_) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(lock_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                         req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                         : "(none)"});
      }
      if (beforeAnswer) beforeAnswer();
      std::lock_guard lock(lock_);
      res.status = status_;
      res.set_content(body_, contentType_);
    };
    server_.server().Get(".*", handle);
    server_.server().Post(".*", handle);
    started_ = server_.start(host);
  }

  bool started() const { return started_; }
  std::string url() const { return server_.url(); }
  const std::string& pin() const { return cert_.sha256Hex; }

  void answer(int status, const std::string& body,
              const std::string& contentType = "application/json") {
    std::lock_guard lock(lock_);
    status_ = status;
    body_ = body;
    contentType_ = contentType;
  }
  void answer(int status, const json& doc) { answer(status, doc.dump()); }

  std::vector<SeenRequest> seen() {
    std::lock_guard lock(lock_);
    return seen_;
  }

  // Runs on the server's thread after a request is recorded and before the
  // answer is sent; set before the first request.
  std::function<void()> beforeAnswer;

 private:
  std::unique_ptr<TestCert> own_;
  const TestCert& cert_;
  LoopbackServer server_;
  bool started_ = false;
  std::mutex lock_;
  std::vector<SeenRequest> seen_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string contentType_ = "application/json";
};

// A loopback base URL where nothing listens: connections are refused.
inline std::string refusingBase() { return "https://127.0.30.250:1"; }

}  // namespace quorrel::test
