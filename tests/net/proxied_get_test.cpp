// The route-check request through a SOCKS listener of the proxy core (the
// stand-in) to an HTTPS endpoint: the deployment's CA decides trust, the
// status is read and a body is never downloaded.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/ports.h"
#include "net/proxied_get.h"
#include "net/tcp_ping.h"
#include "routes/xray.h"
#include "support/search_fixture.h"
#include "support/tls_fixture.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

std::string pemOf(const test::TestCert& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

// An HTTPS endpoint on loopback and the stand-in core's SOCKS listener in
// front of it. The certificate names 127.0.0.1; the stand-in carries any
// target there.
class CheckRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.installFakeXray();
    endpoint.server().Get("/generate_204", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
      std::lock_guard guard(lock);
      seen.push_back({req.remote_port, req.ssl && SSL_session_reused(req.ssl) == 1});
      res.status = 204;
    });
    // A captive portal's page that never ends: a client that read bodies
    // would sit here until its time limit and report no answer.
    endpoint.server().Get("/portal", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
        std::string chunk(16384, 'x');
        for (int i = 0; i < 65536 && sink.is_writable(); ++i) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
        }
        return false;
      });
    });
    // A destination that is slow to answer but does.
    endpoint.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1200ms);
      res.status = 204;
    });
    ASSERT_TRUE(endpoint.start("127.0.0.1"));
    core = startCore(endpoint.port(), "probe.json");
    ASSERT_TRUE(core.proc) << core.error;
    proxy = socksProxy(coreSocks);
  }

  // The stand-in core with one SOCKS listener carrying everything to
  // 127.0.0.1:`target`.
  XrayStart startCore(int target, const std::string& file) {
    int socksPort = freePort();
    json config = {{"inbounds", json::array({{{"tag", "in"},
                                              {"listen", "127.0.0.1"},
                                              {"port", socksPort},
                                              {"protocol", "socks"}}})},
                   {"outbounds",
                    json::array({{{"tag", "t"},
                                  {"protocol", "trojan"},
                                  {"settings",
                                   {{"servers", json::array({{{"address", "127.0.0.1"},
                                                              {"port", target}}})}}}}})}};
    XrayStart started = startXray(config, file);
    for (int i = 0; started.proc && i < 200 &&
                    !connectWithin(joinHostPort("127.0.0.1", socksPort), 100ms);
         ++i) {
      std::this_thread::sleep_for(5ms);
    }
    coreSocks = socksPort;
    return started;
  }
  void TearDown() override {
    checkEndpoint() = saved;
    if (!core.proc) return;
    core.proc->kill();
    core.proc->wait();
  }

  test::ScratchHome home;
  test::TestCert cert;
  test::TestCert stranger;
  test::LoopbackServer endpoint{cert};
  XrayStart core;
  int coreSocks = 0;
  std::string proxy;
  CheckEndpoint saved = checkEndpoint();
  std::mutex lock;
  // Per check request answered: the port it came from, and whether its TLS
  // session was a resumed one.
  std::vector<std::pair<int, bool>> seen;
};

TEST_F(CheckRequest, TrustsOnlyTheGivenCAAndReadsTheStatusWithoutTheBody) {
  ProxiedGetResult trusted = proxiedGet("https://127.0.0.1/generate_204", proxy, 5s, pemOf(cert));
  EXPECT_TRUE(trusted.ok) << trusted.error;
  EXPECT_EQ(trusted.status, 204);

  ProxiedGetResult untrusted =
      proxiedGet("https://127.0.0.1/generate_204", proxy, 5s, pemOf(stranger));
  EXPECT_FALSE(untrusted.ok);
  EXPECT_FALSE(untrusted.error.empty());

  ProxiedGetResult portal = proxiedGet("https://127.0.0.1/portal", proxy, 5s, pemOf(cert));
  EXPECT_TRUE(portal.ok) << portal.error;
  EXPECT_EQ(portal.status, 200);

  checkEndpoint() = {"https://127.0.0.1/portal", pemOf(cert)};
  EXPECT_FALSE(checkThrough(proxy, 5s));
  checkEndpoint() = {"https://127.0.0.1/generate_204", pemOf(cert)};
  EXPECT_TRUE(checkThrough(proxy, 5s));
}

// The watch's checks: each one a connection of its own, the handshakes after
// the first resumed, and trust still only in the endpoint's CA.
TEST_F(CheckRequest, RepeatedChecksConnectAfreshAndResumeTheHandshake) {
  CheckClient client;
  checkEndpoint() = {"https://127.0.0.1/generate_204", pemOf(stranger)};
  EXPECT_FALSE(client.check(proxy, 5s, 5s)) << "a certificate of another CA was trusted";
  checkEndpoint() = {"https://127.0.0.1/portal", pemOf(cert)};
  EXPECT_FALSE(client.check(proxy, 5s, 5s)) << "an answer other than 204 passed";

  checkEndpoint() = {"https://127.0.0.1/generate_204", pemOf(cert)};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.check(proxy, 5s, 5s)) << "check " << i;
  std::lock_guard guard(lock);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].second) << "the first check had a session to resume";
  EXPECT_TRUE(seen[1].second && seen[2].second) << "a later check made a full handshake";
  EXPECT_NE(seen[0].first, seen[1].first) << "a check reused a kept connection";
  EXPECT_NE(seen[1].first, seen[2].first) << "a check reused a kept connection";
}

// The check's target as the core's access log names it, so the agent can
// tell its own checks from the user's connections.
TEST(CheckTarget, IsTheHostAndPortOfTheCheckURL) {
  const CheckEndpoint saved = checkEndpoint();
  const std::pair<const char*, const char*> cases[] = {
      {"https://check.quorrel.test:8443/generate_204", "check.quorrel.test:8443"},
      {"https://check.example/generate_204", "check.example:443"},
      {"http://127.0.4.1/generate_204", "127.0.4.1:80"},
      {"not a url", ""},
  };
  for (const auto& [url, target] : cases) {
    checkEndpoint().url = url;
    EXPECT_EQ(checkTarget(), target) << url;
  }
  checkEndpoint() = saved;
}

// A route that carries nothing (its far end accepts and never answers) is
// told by the first answer's deadline, not the whole check's; a route that
// answers late, but starts in time, still passes.
TEST_F(CheckRequest, NothingBackInTimeFailsWhileASlowAnswerStillPasses) {
  CheckClient client;
  checkEndpoint() = {"https://127.0.0.1/slow", pemOf(cert)};
  EXPECT_TRUE(client.check(proxy, 5s, 500ms)) << "a slow answer that started in time failed";

  // Accepts (the backlog does it) and never says a word.
  const int dark = openLoopbackListener(0);
  ASSERT_GE(dark, 0);
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ASSERT_EQ(getsockname(dark, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  XrayStart darkCore = startCore(ntohs(addr.sin_port), "retest.json");
  ASSERT_TRUE(darkCore.proc) << darkCore.error;
  checkEndpoint() = {"https://127.0.0.1/generate_204", pemOf(cert)};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.check(socksProxy(coreSocks), 20s, 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
      << "a route that answered nothing was waited for to the end of the check";
  darkCore.proc->kill();
  darkCore.proc->wait();
  close(dark);
}

}  // namespace
}  // namespace quorrel
