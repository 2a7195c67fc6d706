#pragma once
// The one request that tests a route: a GET of the connectivity-check URL
// sent through a local proxy listener of the proxy core; the only HTTP
// client of the agent that goes through a proxy.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace quorrel {

struct ProxiedGetResult {
  bool ok = false;    // an answer arrived (any status)
  long status = 0;    // its HTTP status
  std::string error;  // why no answer arrived, when !ok
};

// GET `url` through `proxy` ("socks5h://127.0.0.1:N" or "http://127.0.0.1:N"),
// everything (connect, TLS, answer) within `limit`. The answer's body is not
// read. Server certificates are checked against `caPem` when it is not
// empty, else against the system's store. Blocks up to `limit`; call without
// `mu`.
ProxiedGetResult proxiedGet(const std::string& url, const std::string& proxy,
                            std::chrono::milliseconds limit, const std::string& caPem);

// Where route checks go: the deployment's `checkURL` and its CA certificates
// (empty: the system's store). Tests point it at a loopback endpoint before
// they start a search, a retest or a live check; nothing changes it later.
struct CheckEndpoint {
  std::string url;
  std::string caPem;
};
CheckEndpoint& checkEndpoint();

// The check endpoint's "host:port" (the scheme's port when the URL names
// none), as a proxy core names the target of a connection; "" when the URL
// does not parse.
std::string checkTarget();

// `proxiedGet` of the check endpoint, with everything built fresh; true
// only for the answer 204.
bool checkThrough(const std::string& proxy, std::chrono::milliseconds limit);

// Repeated checks (the health watch's), sharing what may be shared between
// them without sharing a connection: one handle, its TLS sessions (a resumed
// handshake costs a fraction of a full one on both ends) and the check
// endpoint's CA certificates, parsed once. Each check still opens its own
// connection through the route, so a passed check shows what a user's next
// connection would meet, not what an old one still carries.
class CheckClient {
 public:
  CheckClient();
  ~CheckClient();
  CheckClient(const CheckClient&) = delete;
  CheckClient& operator=(const CheckClient&) = delete;

  // As checkThrough, and failed as soon as `firstAnswer` passed without a
  // byte from the far end (the check endpoint's TLS, through the route): a
  // route that carries nothing is told in that time, while a slow one that
  // answers late still has `limit` to finish. Blocks up to `limit`; one
  // check at a time (a second caller waits for the first); call without
  // `mu`.
  bool check(const std::string& proxy, std::chrono::milliseconds limit,
             std::chrono::milliseconds firstAnswer);

 private:
  struct Reused;
  std::mutex lock_;
  std::unique_ptr<Reused> reused_;
};

// The proxy URL of a local SOCKS listener. "socks5h" lets the proxy core
// resolve the check's host name, so that lookup also travels the route.
std::string socksProxy(int port);

}  // namespace quorrel
