// Retest of one published route through its own short-lived proxy core (the
// SOCKS stand-in), and the live check through the connection's HTTP proxy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/state.h"
#include "net/ports.h"
#include "net/proxied_get.h"
#include "platform/platform.h"
#include "routes/route_names.h"
#include "support/search_fixture.h"
#include "support/temp_dir.h"
#include "support/timings_override.h"
#include "v2/retest.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttp;

// A route whose first hop is 127.0.0.1:port; the stand-in carries the check
// request there.
RouteRef routeThrough(int port, const std::string& exit, const std::string& result,
                      double confirmedMs = 0) {
  auto r = std::make_shared<Route>();
  r->Via = "Relay A";
  r->ViaHost = "127.0.0.1";
  r->Exit = exit;
  r->Method = "trojan";
  r->Port = port;
  r->ExitCfg = {{"name", exit}, {"sni", "exit.test"}, {"trojan_password", "pw"}};
  r->Reported = true;
  r->ReportWorks = false;
  r->Result = result;
  r->ConfirmedMs = confirmedMs;
  return r;
}

int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class Retest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home.path().empty());
    checkEndpoint() = {test::testCheckURL, ""};
    // A stand-in core started on a loaded machine (or in a sanitizer build)
    // can take longer than the shipped warm-up to listen, which would turn a
    // working route into a failed one. The wait ends as soon as the core
    // listens, so a longer limit slows no test; the test of the limit sets
    // its own.
    timing_->retestWarmUp = 5s;
  }
  void publish(std::vector<RouteRef> routes) {
    std::lock_guard lock(mu);
    routeList = std::move(routes);
  }
  test::ScratchHome home;
  test::TimingsOverride timing_;
};

TEST_F(Retest, AnUnavailableRouteThatAnswers204BecomesWorking) {
  home.installFakeXray();
  FakeHttp exit("127.0.0.1", 0, {{"/generate_204", test::noContent()}}, 20ms);
  ASSERT_TRUE(exit.ok());
  // Two routes share the id: the later one is the one retested.
  auto earlier = routeThrough(exit.port(), "Berlin", "unavailable");
  auto route = routeThrough(exit.port(), "Berlin", "unavailable");
  publish({earlier, routeThrough(exit.port(), "Paris", "untested"), route});

  v2retest("Relay A|Berlin|trojan");

  {
    std::lock_guard lock(mu);
    EXPECT_EQ(route->Result, "working");
    EXPECT_GE(route->ConfirmedMs, 20);
    EXPECT_EQ(routeStatus(*route), "ok");
    EXPECT_EQ(earlier->Result, "unavailable");
    EXPECT_EQ(routeList[1]->Result, "untested");
  }
  EXPECT_EQ(exit.hits("/generate_204"), 1);
  // The configuration went with its core; the stand-in kept what it was given.
  auto config = parseObject(readFile(dataPath("retest.json.seen")).value_or(""));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["inbounds"].size(), 1u);
  EXPECT_EQ((*config)["inbounds"][0]["tag"], "in");
  EXPECT_EQ((*config)["inbounds"][0]["protocol"], "socks");
  EXPECT_EQ((*config)["inbounds"][0]["settings"], json({{"udp", false}}));
  // The route's outbound first (the default), and the refusal of the
  // control port, whose rule is the only one.
  EXPECT_EQ((*config)["outbounds"].size(), 2u);
  EXPECT_EQ((*config)["outbounds"][0]["tag"], "t");
  EXPECT_EQ((*config)["outbounds"][0]["settings"]["servers"][0]["port"], exit.port());
  EXPECT_EQ((*config)["outbounds"][1]["protocol"], "blackhole");
  EXPECT_EQ((*config)["routing"]["rules"],
            json::array({{{"type", "field"}, {"port", controlPort}, {"outboundTag", "refused"}}}));
  EXPECT_EQ(readFile(dataPath("retest.json.requests")).value_or(""),
            "in check.quorrel.test:80\n");
  // The retest's core was killed and reaped.
  EXPECT_TRUE(portFree((*config)["inbounds"][0]["port"].get<int>()));
}

TEST_F(Retest, AFailureKeepsTheEarlierConfirmationTime) {
  home.installFakeXray();
  FakeHttp captive("127.0.0.1", 0, {{"/generate_204", {200, "<html>portal</html>"}}});
  ASSERT_TRUE(captive.ok());
  auto refused = routeThrough(closedPort(), "Berlin", "working", 321);
  auto wrongAnswer = routeThrough(captive.port(), "Paris", "working", 99);
  publish({refused, wrongAnswer});

  v2retest("Relay A|Berlin|trojan");
  v2retest("Relay A|Paris|trojan");

  std::lock_guard lock(mu);
  EXPECT_EQ(refused->Result, "failed");
  EXPECT_EQ(refused->ConfirmedMs, 321);
  EXPECT_EQ(wrongAnswer->Result, "failed");
  EXPECT_EQ(wrongAnswer->ConfirmedMs, 99);
  EXPECT_EQ(routeStatus(*wrongAnswer), "na");
}

TEST_F(Retest, UnknownIdOrAProxyCoreThatCannotStartChangeNothing) {
  auto route = routeThrough(closedPort(), "Berlin", "working", 50);
  publish({route});

  home.installFakeXray();
  v2retest("Relay A|Berlin|vless");
  EXPECT_FALSE(readFile(dataPath("retest.json")));  // nothing was started

  std::filesystem::remove(joinPath(home.path(), "xray-" + platform::archName()));
  v2retest("Relay A|Berlin|trojan");
  EXPECT_TRUE(readFile(dataPath("retest.json")));  // written, but no core ran on it

  std::lock_guard lock(mu);
  EXPECT_EQ(route->Result, "working");
  EXPECT_EQ(route->ConfirmedMs, 50);
  EXPECT_TRUE(logLines.empty());
}

TEST_F(Retest, OverlappingRetestsRunOneAfterTheOther) {
  home.installFakeXray();
  FakeHttp exit("127.0.0.1", 0, {{"/generate_204", test::noContent()}});
  ASSERT_TRUE(exit.ok());
  auto good = routeThrough(exit.port(), "Berlin", "untested");
  auto bad = routeThrough(closedPort(), "Paris", "untested");
  publish({good, bad});

  // Each core takes 400 ms to listen; serialized, the two cannot overlap.
  ASSERT_TRUE(test::writeTextFile(dataPath("listen-delay-ms"), "400"));
  auto start = std::chrono::steady_clock::now();
  std::thread first([] { v2retest("Relay A|Berlin|trojan"); });
  std::thread second([] { v2retest("Relay A|Paris|trojan"); });
  first.join();
  second.join();

  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(good->Result, "working");
  EXPECT_EQ(bad->Result, "failed");
}

TEST_F(Retest, WaitsForTheCoresListenerAndNoLonger) {
  struct Case {
    const char* name;
    int listenDelayMs;
    const char* result;
    std::chrono::milliseconds atLeast, below;
  };
  // The limit is 2 s: a core that listens after 300 ms (or after the old
  // fixed 500 ms) is checked as soon as it listens; one that is still not
  // listening at the limit fails the check as before.
  const Case cases[] = {
      {"listens after 300 ms", 300, "working", 300ms, 1500ms},
      {"listens after 900 ms", 900, "working", 900ms, 1900ms},
      {"listens after the limit", 4000, "failed", 2000ms, 3500ms},
  };
  test::TimingsOverride timing;
  timing->retestWarmUp = 2000ms;
  home.installFakeXray();
  FakeHttp exit("127.0.0.1", 0, {{"/generate_204", test::noContent()}});
  ASSERT_TRUE(exit.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = routeThrough(exit.port(), "Berlin", "untested");
    publish({route});
    ASSERT_TRUE(test::writeTextFile(dataPath("listen-delay-ms"), std::to_string(c.listenDelayMs)));
    auto start = std::chrono::steady_clock::now();
    v2retest("Relay A|Berlin|trojan");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    std::lock_guard lock(mu);
    EXPECT_EQ(route->Result, c.result);
  }
}

// A plain HTTP proxy stand-in for the live connection's listener: answers
// connection n with the n-th scripted status (0: close without answering)
// and keeps every request line.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<int> script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedProxy() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requestLines() {
    std::lock_guard lock(lock_);
    return lines_;
  }

 private:
  void run() {
    for (size_t n = 0;; ++n) {
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = read(client, buf, sizeof buf);
        if (got <= 0) break;
        request.append(buf, static_cast<size_t>(got));
      }
      {
        std::lock_guard lock(lock_);
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      int status = n < script_.size() ? script_[n] : 500;
      if (status != 0) {
        std::string body = status == 204 ? "" : "<html>portal</html>";
        std::string answer = "HTTP/1.1 " + std::to_string(status) +
                             " Scripted\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
        (void)!write(client, answer.data(), answer.size());
      }
      close(client);
    }
  }
  std::vector<int> script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST(LiveCheck, TriesTwiceThroughTheLiveHttpListener) {
  struct Case {
    const char* name;
    std::vector<int> script;
    bool verified;
    size_t requests;
  };
  const Case cases[] = {
      {"first answer 204", {204}, true, 1},
      {"first attempt fails, second answers 204", {0, 204}, true, 2},
      {"a portal page, then 204", {200, 204}, true, 2},
      {"two answers other than 204", {200, 302}, false, 2},
      {"two failed attempts", {0, 0}, false, 2},
  };
  checkEndpoint() = {test::testCheckURL, ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script);
    ASSERT_GT(proxy.port(), 0);
    httpPort = proxy.port();
    EXPECT_EQ(v2verify(), c.verified);
    auto lines = proxy.requestLines();
    EXPECT_EQ(lines.size(), c.requests);
    for (const auto& line : lines) {
      EXPECT_EQ(line, "GET http://check.quorrel.test/generate_204 HTTP/1.1");
    }
  }
  httpPort = 10809;
}

}  // namespace
}  // namespace quorrel
