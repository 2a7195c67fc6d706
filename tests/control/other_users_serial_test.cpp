// Another user of the machine must not reach the control API by any path:
// not directly, and not through a proxy core of the agent's (the live one's
// HTTP and SOCKS listeners, a search's, a retest's), which anyone on the
// machine can reach and whose connections arrive from a process of the
// user's own. Each path is tried by a client running as "nobody", against
// the real agent and its real cores (the stand-in runs v2ray), with the
// replica's admin page through the same path as the proof that the path
// carries. The agent and the replica bind fixed ports, hence a serial test;
// it needs root to run a client as another user.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/state.h"
#include "support/agent_process.h"
#include "support/replica_client.h"
#include "support/replica_test.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

// Where the client sends its request: straight to `port`, or, with a SOCKS
// target, to the SOCKS listener on `port` asking for the target first.
struct Path {
  int port = 0;
  const char* socksHost = nullptr;  // an IPv4 address
  int socksPort = 0;
};

// Reads what arrives on `fd` into `out` (at most `room` bytes) until the
// far end closes or nothing comes for the socket's receive limit.
size_t readAll(int fd, char* out, size_t room) {
  size_t got = 0;
  while (got < room) {
    const ssize_t n = ::recv(fd, out + got, room - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// What a process of user 65534 reads back after sending `request` along
// `path` ("" when it could not even connect; the SOCKS replies are not
// part of it).
std::string askAsAnotherUser(const Path& path, const std::string& request) {
  // Everything is prepared before the fork: the test has threads, so the
  // child makes only system calls.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(path.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned char greeting[] = {5, 1, 0};
  unsigned char ask[10] = {5, 1, 0, 1};
  if (path.socksHost) {
    in_addr target{};
    EXPECT_EQ(::inet_pton(AF_INET, path.socksHost, &target), 1);
    std::memcpy(ask + 4, &target, 4);
    ask[8] = static_cast<unsigned char>(path.socksPort >> 8);
    ask[9] = static_cast<unsigned char>(path.socksPort & 0xff);
  }
  std::string answer(64 << 10, '\0');
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    char reply[10];
    if (path.socksHost &&
        (::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) != sizeof greeting ||
         ::recv(fd, reply, 2, MSG_WAITALL) != 2 ||
         ::send(fd, ask, sizeof ask, MSG_NOSIGNAL) != sizeof ask ||
         ::recv(fd, reply, 10, MSG_WAITALL) != 10))
      ::_exit(0);  // refused during the handshake: nothing read
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    const size_t got = readAll(fd, answer.data(), answer.size());
    size_t sent = 0;
    while (sent < got) {
      const ssize_t n = ::write(out[1], answer.data() + sent, got - sent);
      if (n <= 0) ::_exit(4);
      sent += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  EXPECT_GT(child, 0);
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(out[0], answer.data() + total, answer.size() - total);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  if (child > 0) {
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the client failed before it asked (" << WEXITSTATUS(status) << ")";
  }
  answer.resize(total);
  return answer;
}

const std::string control = "127.0.0.1:" + std::to_string(controlPort);
const std::string admin = "127.0.5.1:8080";  // the replica's, on loopback like the control server

// A request for `target` ("host:port") as sent to the server itself (or
// through SOCKS), or, with `viaHttpProxy`, to an HTTP proxy.
std::string requestFor(const std::string& method, const std::string& target, const std::string& path,
                       bool viaHttpProxy) {
  const std::string head = method + " " + (viaHttpProxy ? "http://" + target : "") + path +
                           " HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n";
  if (method == "GET") return head + "\r\n";
  return head + "X-Quorrel: 1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
}

bool answered200(const std::string& answer) {
  return answer.rfind("HTTP/1.1 200", 0) == 0 || answer.rfind("HTTP/1.0 200", 0) == 0;
}

// The control server's answers that another user may see: nothing at all
// (the core dropped the connection) or the refusal.
bool refused(const std::string& answer) {
  return answer.empty() || answer.rfind("HTTP/1.1 403", 0) == 0 ||
         answer.rfind("HTTP/1.0 403", 0) == 0;
}

// Tries the control API along a SOCKS path, and the admin page along the
// same path to show that the path carries.
void expectSocksPathRefused(int port, const std::string& name) {
  SCOPED_TRACE(name + " on port " + std::to_string(port));
  const std::string state =
      askAsAnotherUser({port, "127.0.0.1", controlPort}, requestFor("GET", control, "/v2/state", false));
  EXPECT_TRUE(refused(state)) << state.substr(0, 400);
  EXPECT_EQ(state.find("loggedIn"), std::string::npos);
  const std::string page =
      askAsAnotherUser({port, "127.0.5.1", 8080}, requestFor("GET", admin, "/state", false));
  EXPECT_TRUE(answered200(page)) << "the path does not carry: " << page.substr(0, 200);
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return open;
}

// The inbound ports of the core configuration `name` in `data` once the
// core listens on all of them; none before (the file goes with the core).
std::vector<int> corePorts(const std::string& data, const std::string& name) {
  std::vector<int> ports;
  auto config = parseJSON(readFile(data + "/" + name).value_or(""));
  if (!config) return ports;
  for (const json& inbound : member(*config, "inbounds")) {
    if (!inbound.contains("port") || !inbound["port"].is_number_integer()) continue;
    if (!listening(inbound["port"].get<int>())) return {};
    ports.push_back(inbound["port"].get<int>());
  }
  return ports;
}

int livePort(const std::string& data, const std::string& tag) {
  auto config = parseJSON(readFile(data + "/config.json").value_or(""));
  if (!config) return 0;
  for (const json& inbound : member(*config, "inbounds")) {
    if (str(inbound, "tag") == tag && inbound["port"].is_number_integer()) return inbound["port"].get<int>();
  }
  return 0;
}

// Every replica exit holds each check it carries for `ms` before the
// handshake and again before the answer: a search's or a retest's core then
// stays up for twice that, with the exits still carrying everything else.
void slowChecks(int ms) {
  for (int exit = 0; exit < 5; ++exit)
    test::replicaAdmin("/exit/" + std::to_string(exit), {{"delay_ms", ms}});
}

class OtherUsers : public test::ReplicaTest {};

TEST_F(OtherUsers, ReachTheControlApiByNoPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  test::TempDir home, bin;
  ASSERT_TRUE(test::writeRecordingScript(bin / "xdg-open", bin / "opened.txt"));
  ASSERT_TRUE(test::waitForFreeControlPort());
  test::AgentProcess agent(test::shippedAgentPath(),
                           {{"HOME", home.path()}, {"PATH", bin.path() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(agent.waitUntilServing());
  const std::string data = home / "Library/Application Support/Quorrel";

  // Directly.
  {
    SCOPED_TRACE("directly");
    const std::string answer =
        askAsAnotherUser({controlPort}, requestFor("GET", control, "/v2/state", false));
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 400);
  }

  // A search's core: signed in with auto-connect off, a search follows.
  ASSERT_EQ(test::controlAction("/v2/setting", {{"k", "autoconnect"}, {"v", false}}), json::object());
  slowChecks(3000);
  ASSERT_EQ(test::controlAction("/v2/login", {{"u", "demo"}, {"p", ""}}), json::object());
  std::vector<int> probes;
  ASSERT_TRUE(test::eventually([&] { return !(probes = corePorts(data, "probe.json")).empty(); }, 60s))
      << "no search core ran";
  // One core listens on every port, each leading to another exit: one is
  // tried, while the core lives.
  expectSocksPathRefused(probes.front(), "a search's core");
  test::waitForDocument("/v2/state", [](const json& d) { return d["refreshing"] == false; });
  slowChecks(0);

  // The live core's two listeners.
  ASSERT_EQ(test::controlAction("/v2/connect", {{"sel", {{"t", "auto"}}}}), json::object());
  json doc = test::waitForDocument(
      "/v2/state", [](const json& d) { return d["conn"] == "on" && d.contains("active"); });
  ASSERT_EQ(doc["conn"], "on") << writeCompact(doc);
  const int http = livePort(data, "http"), socks = livePort(data, "socks");
  ASSERT_GT(http, 0);
  ASSERT_GT(socks, 0);
  {
    SCOPED_TRACE("the live core's HTTP listener");
    const std::string state =
        askAsAnotherUser({http}, requestFor("GET", control, "/v2/state", true));
    EXPECT_TRUE(refused(state) || state.rfind("HTTP/1.1 5", 0) == 0) << state.substr(0, 400);
    EXPECT_EQ(state.find("loggedIn"), std::string::npos);
    const std::string page = askAsAnotherUser({http}, requestFor("GET", admin, "/state", true));
    EXPECT_TRUE(answered200(page)) << "the path does not carry: " << page.substr(0, 200);
  }
  expectSocksPathRefused(socks, "the live core's SOCKS listener");
  {
    SCOPED_TRACE("a sign-out through the live core's SOCKS listener");
    const std::string answer = askAsAnotherUser({socks, "127.0.0.1", controlPort},
                                                requestFor("POST", control, "/v2/logout", false));
    EXPECT_TRUE(refused(answer)) << answer.substr(0, 400);
    EXPECT_EQ(test::controlDocument("/v2/state")["loggedIn"], true);
  }

  // A retest's core, on the route that was live.
  const std::string route = doc["active"].get<std::string>();
  ASSERT_EQ(test::controlAction("/v2/disconnect"), json::object());
  slowChecks(3000);
  // The action answers once the retest is over.
  std::thread retesting([&] {
    EXPECT_EQ(test::controlAction("/v2/retest", {{"id", route}}), json::object());
  });
  std::vector<int> retest;
  EXPECT_TRUE(test::eventually([&] { return !(retest = corePorts(data, "retest.json")).empty(); }, 20s))
      << "no retest core ran";
  if (!retest.empty()) expectSocksPathRefused(retest.front(), "a retest's core");
  retesting.join();
  EXPECT_EQ(test::controlDocument("/v2/state")["loggedIn"], true);
}

}  // namespace
}  // namespace quorrel
