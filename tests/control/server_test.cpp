// The control server against what any web page (or anything on this machine)
// can send it: raw bytes over a socket, checked for what reaches a handler
// and what stays on the connection afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/pages.h"
#include "control/server.h"
#include "support/proc_scan.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  std::atomic<int> runs{0};
  std::string lastBody;  // written only by the handler thread, read after it ran
};

class ServerTest : public ::testing::Test {
 protected:
  Recorded actions;
  ControlServer server;
  std::string host;

  void SetUp() override {
    PathTable table;
    table.add("/", mainPageHandler);
    table.add("/doc", [](const HttpRequest&, HttpResponse& res) { writeJSON(res, json{{"a", 1}}); });
    table.add("/act", guard([this](const HttpRequest& req) {
                actions.lastBody = req.body;
                ++actions.runs;
                return json::object();
              }));
    table.add("/slow", guard([](const HttpRequest&) {
                std::this_thread::sleep_for(1200ms);
                return json{{"slow", true}};
              }));
    ServerLimits limits;
    limits.headerDeadline = 400ms;
    ASSERT_TRUE(server.start(std::move(table), 0, limits));
    host = "127.0.0.1:" + std::to_string(server.port());
  }

  int connectToServer() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  struct Exchange {
    std::string received;
    bool closed = false;  // the server ended the connection
  };

  // Sends each packet with a pause between them, then reads until the server
  // closes or `quiet` passes without a byte.
  Exchange exchange(const std::vector<std::string>& packets,
                    std::chrono::milliseconds quiet = 1500ms) {
    int fd = connectToServer();
    for (size_t i = 0; i < packets.size(); ++i) {
      if (i) std::this_thread::sleep_for(100ms);
      ::send(fd, packets[i].data(), packets[i].size(), MSG_NOSIGNAL);
    }
    Exchange ex = readAll(fd, quiet);
    ::close(fd);
    return ex;
  }

  static Exchange readAll(int fd, std::chrono::milliseconds quiet) {
    Exchange ex;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ex.closed = true;
        break;
      }
      ex.received.append(buf, static_cast<size_t>(n));
    }
    return ex;
  }

  static int statusOf(const std::string& response) {
    if (response.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(response.substr(9, 3));
  }
  static int responseCount(const std::string& received) {
    int n = 0;
    for (size_t at = received.find("HTTP/1."); at != std::string::npos;
         at = received.find("HTTP/1.", at + 1))
      ++n;
    return n;
  }

  std::string admittedPost(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Quorrel: 1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

// A page on a rebound host name sends a request that the Host check refuses,
// with a complete admitted request as its body. The body must never be read
// as a request of its own, whether it arrives with the header or after it.
TEST_F(ServerTest, ARefusedRequestsBodyIsNeverServedAsARequest) {
  const std::string inner = admittedPost("/act", R"({"smuggled":true})");
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"foreign host", "POST /act HTTP/1.1\r\nHost: rebound.example:47321\r\nX-Quorrel: 1\r\n"},
      {"guard refuses", "POST /act HTTP/1.1\r\nHost: " + host + "\r\n"},
      {"two host headers", "POST /act HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host +
                               "\r\nX-Quorrel: 1\r\n"},
      {"other method", "PUT /act HTTP/1.1\r\nHost: " + host + "\r\nX-Quorrel: 1\r\n"},
      {"lower-case method", "post /act HTTP/1.1\r\nHost: " + host + "\r\nX-Quorrel: 1\r\n"},
      {"unguarded page", "POST /doc HTTP/1.1\r\nHost: " + host + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = c.head + "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n";
    for (bool twoPackets : {false, true}) {
      auto ex = twoPackets ? exchange({head, inner}) : exchange({head + inner});
      EXPECT_EQ(responseCount(ex.received), 1) << ex.received;
      EXPECT_TRUE(ex.closed);
    }
  }
  EXPECT_EQ(actions.runs, 0);
}

// A request whose end two readers could find in different places (two
// lengths, a length beside a chunked body, any coding but one "chunked"), or whose header two readers
// could read differently (a NUL byte, where a reader in C stops), is refused
// and its connection closed before any handler runs.
TEST_F(ServerTest, AmbiguousBodyLengthsAreRefused) {
  const std::string head = "POST /act HTTP/1.1\r\nHost: " + host + "\r\nX-Quorrel: 1\r\n";
  const std::string body = R"({"a":1})";
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string framing;
  } cases[] = {
      {"two different lengths", "Content-Length: 7\r\nContent-Length: 3\r\n"},
      {"the same length twice", "Content-Length: 7\r\nContent-Length: 7\r\n"},
      {"a length and chunks", "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n"},
      {"chunks, then identity", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"},
      {"identity, then chunks", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"},
      {"chunks twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"two codings in one header", "Transfer-Encoding: gzip, chunked\r\n"},
      {"a coding other than chunks", "Transfer-Encoding: identity\r\n"},
      {"a NUL in a header value", "Content-Length: 7\r\nX-Note: a\0b\r\n"s},
      {"a NUL in the length", "Content-Length: 7\0 99\r\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = exchange({head + c.framing + "\r\n" + body + admittedPost("/act", body)});
    EXPECT_EQ(statusOf(ex.received), 400) << ex.received;
    EXPECT_EQ(responseCount(ex.received), 1) << ex.received;
    EXPECT_TRUE(ex.closed);
  }
  EXPECT_EQ(actions.runs, 0);
}

// Every answer, page, document, action or refusal, forbids caching and
// sniffing; JSON says it is JSON.
TEST_F(ServerTest, EveryAnswerIsUncachedAndTyped) {
  struct Case {
    const char* name;
    std::string request;
    const char* type;
  } cases[] = {
      {"page", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "text/html; charset=utf-8"},
      {"document", "GET /doc HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "application/json"},
      {"action", admittedPost("/act", "{}"), "application/json"},
      {"refusal", "POST /act HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n",
       "text/plain; charset=utf-8"},
      {"not found", "GET /nowhere/x HTTP/1.1\r\nHost: " + host + "\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = exchange({c.request}, 300ms);
    const std::string head = ex.received.substr(0, ex.received.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nCache-Control: no-store"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff"), std::string::npos) << head;
    if (c.type) EXPECT_NE(head.find(std::string("\r\nContent-Type: ") + c.type), std::string::npos) << head;
  }
}

// The guard header is public, so a process of another user of the machine
// could send it: such a process is refused before anything runs, its state
// read included. Needs root to run a client as another user.
TEST_F(ServerTest, AnotherUsersProcessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const std::string requests[] = {"GET /doc HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                                  admittedPost("/act", "{}")};
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    const uint16_t port = server.port();
    // Only system calls after the fork: the test is multi-threaded.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(4);
      static char answer[4096];
      size_t got = 0;
      for (;;) {
        ssize_t n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      static const char refused[] = "HTTP/1.1 403";
      ::_exit(got >= sizeof refused - 1 && std::memcmp(answer, refused, sizeof refused - 1) == 0 ? 0 : 5);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not refused (2-4: the client failed)";
  }
  EXPECT_EQ(actions.runs, 0);
  // This user's own requests still pass.
  EXPECT_EQ(statusOf(exchange({"GET /doc HTTP/1.1\r\nHost: " + host + "\r\n\r\n"}, 300ms).received), 200);
}

TEST_F(ServerTest, HostCheckRunsBeforeTheMethodAndOnlyGetAndPostChangeAnything) {
  struct Case {
    const char* method;
    const char* host;
    int status;
  } cases[] = {
      {"PUT", "evil.example", 403},  {"DELETE", "evil.example", 403},
      {"PUT", nullptr, 405},         {"DELETE", nullptr, 405},
      {"OPTIONS", nullptr, 405},     {"post", nullptr, 405},
      {"Get", nullptr, 405},         {"PATCH", nullptr, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.host ? c.host : "own host"));
    auto ex = exchange({std::string(c.method) + " /act HTTP/1.1\r\nHost: " +
                        (c.host ? c.host : host) + "\r\nX-Quorrel: 1\r\nContent-Length: 0\r\n\r\n"});
    EXPECT_EQ(statusOf(ex.received), c.status) << ex.received;
  }
  EXPECT_EQ(actions.runs, 0);
}

TEST_F(ServerTest, BodiesAreBoundedBeforeAByteIsRead) {
  // A gigabyte announced but never sent: 413 at once, unread, connection closed.
  auto big = exchange({"POST /act HTTP/1.1\r\nHost: " + host +
                       "\r\nX-Quorrel: 1\r\nContent-Length: 1073741824\r\n\r\n"});
  EXPECT_EQ(statusOf(big.received), 413);
  EXPECT_TRUE(big.closed);

  // A chunked body that outgrows the bound ends the connection unanswered.
  std::string chunk(32 * 1024, 'x');
  std::string chunked = "POST /act HTTP/1.1\r\nHost: " + host +
                        "\r\nX-Quorrel: 1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "8000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  auto over = exchange({chunked});
  EXPECT_TRUE(over.closed);
  EXPECT_EQ(actions.runs, 0);

  // The largest admitted body arrives whole.
  std::string body = "{\"k\":\"" + std::string(64 * 1024 - 8, 'y') + "\"}";
  ASSERT_EQ(body.size(), 64u * 1024);
  auto fits = exchange({admittedPost("/act", body)}, 300ms);
  EXPECT_EQ(statusOf(fits.received), 200);
  EXPECT_EQ(actions.runs, 1);
  EXPECT_EQ(actions.lastBody, body);
}

// A body must arrive whole soon after its header (here within the 400 ms
// header deadline): one sent a byte at a time is cut, and its action never
// runs; one sent a moment after its header is served.
TEST_F(ServerTest, ABodyMustArriveSoonAfterItsHeader) {
  const std::string head = "POST /act HTTP/1.1\r\nHost: " + host +
                           "\r\nX-Quorrel: 1\r\nContent-Length: 20\r\n\r\n";
  int fd = connectToServer();
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 20 && !cut; ++i) {
    std::this_thread::sleep_for(150ms);
    cut = ::send(fd, "x", 1, MSG_NOSIGNAL) < 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char byte;
      cut = ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0 || cut;
    }
  }
  EXPECT_TRUE(cut) << "still open after 3 s of a dribbled body";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ::close(fd);
  EXPECT_EQ(actions.runs, 0);

  auto whole = exchange({"POST /act HTTP/1.1\r\nHost: " + host + "\r\nX-Quorrel: 1\r\nContent-Length: 9\r\n\r\n",
                         R"({"a":123})"});
  EXPECT_EQ(statusOf(whole.received), 200) << whole.received;
  EXPECT_EQ(actions.runs, 1);
}

TEST_F(ServerTest, APostWithoutALengthHasNoBodyAndIsAnsweredAtOnce) {
  auto start = std::chrono::steady_clock::now();
  int fd = connectToServer();
  std::string req = "POST /act HTTP/1.1\r\nHost: " + host + "\r\nX-Quorrel: 1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // The client keeps the connection open: the answer must not wait for it.
  auto ex = readAll(fd, 300ms);
  ::close(fd);
  EXPECT_EQ(statusOf(ex.received), 200) << ex.received;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(actions.runs, 1);
  EXPECT_EQ(actions.lastBody, "");
}

TEST_F(ServerTest, LongPathsAndLargeHeadersNeitherCrashNorHang) {
  auto longPath = exchange({"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: " + host +
                            "\r\n\r\n"},
                           300ms);
  EXPECT_EQ(statusOf(longPath.received), 200);  // an unknown path gets the main page
  auto hugeHeader = exchange({"GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " +
                              std::string(100000, 'b') + "\r\n\r\n"});
  EXPECT_GE(statusOf(hugeHeader.received), 400);
  EXPECT_TRUE(hugeHeader.closed);
  // Still serving.
  auto after = exchange({"GET /doc HTTP/1.1\r\nHost: " + host + "\r\n\r\n"}, 300ms);
  EXPECT_NE(after.received.find("{\"a\":1}\n"), std::string::npos);
}

TEST_F(ServerTest, ConnectionsWithoutAHeaderAreClosedButSlowHandlersFinish) {
  // Idle, half a header, and idle after a served request: all closed soon
  // after the deadline.
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"half a header", "GET / HTTP/1.1\r\nHost: " + host + "\r\n"},
      {"idle keep-alive", "GET /doc HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto ex = exchange({c.sent}, 5s);
    EXPECT_TRUE(ex.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // A handler that runs longer than the header deadline still answers.
  auto slow = exchange({admittedPost("/slow", "{}")}, 3s);
  EXPECT_EQ(statusOf(slow.received), 200) << slow.received;
  EXPECT_NE(slow.received.find("{\"slow\":true}"), std::string::npos);
}

// No timer without a duty: with no connection waiting for a header, the
// server's threads sleep until one comes; a waiting one is still closed at
// its deadline.
TEST_F(ServerTest, AnIdleServerDoesNotWakeUp) {
  std::this_thread::sleep_for(100ms);
  const long before = test::processWakeUps();
  std::this_thread::sleep_for(1500ms);
  // The test's own sleep and the reading of the counts wake a few.
  EXPECT_LE(test::processWakeUps() - before, 4) << "the deadline of 400 ms was watched by a timer";

  auto silent = exchange({}, 2000ms);
  EXPECT_TRUE(silent.closed) << "a connection that sent nothing outlived its deadline";
}

TEST_F(ServerTest, KeptAliveConnectionsServeRequestsInTurn) {
  auto ex = exchange({admittedPost("/act", "{\"n\":1}") + admittedPost("/act", "{\"n\":2}")}, 300ms);
  EXPECT_EQ(responseCount(ex.received), 2) << ex.received;
  EXPECT_EQ(actions.runs, 2);
  EXPECT_EQ(actions.lastBody, "{\"n\":2}");
}

// A page's polls ride one connection: a document read is answered without
// "Connection: close", and the next request on the connection is served.
TEST_F(ServerTest, PollsKeepTheirConnection) {
  const std::string poll = "GET /doc HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  auto ex = exchange({poll, poll, poll}, 300ms);
  EXPECT_EQ(responseCount(ex.received), 3) << ex.received;
  EXPECT_EQ(ex.received.find("Connection: close"), std::string::npos) << ex.received;
  EXPECT_FALSE(ex.closed);
}

TEST_F(ServerTest, PagesForbidFramingAndOutsideSources) {
  auto ex = exchange({"GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"}, 300ms);
  EXPECT_EQ(statusOf(ex.received), 200);
  EXPECT_NE(ex.received.find("X-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_NE(ex.received.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(ex.received.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(ex.received.find("connect-src 'self'"), std::string::npos);
}

// Any web page can open connections to the server and send nothing. With
// every place taken by such connections, a request must still be answered at
// once (not after their header deadline), and the connections closed to make
// room are the ones idle the longest.
class FullServerTest : public ServerTest {
 protected:
  void SetUp() override {
    PathTable table;
    table.add("/doc", [](const HttpRequest&, HttpResponse& res) { writeJSON(res, json{{"a", 1}}); });
    table.add("/act", guard([](const HttpRequest&) { return json::object(); }));
    ServerLimits limits;
    limits.maxConnections = 4;
    limits.headerDeadline = 60s;  // far beyond the test: only making room can answer
    ASSERT_TRUE(server.start(std::move(table), 0, limits));
    host = "127.0.0.1:" + std::to_string(server.port());
  }

  static bool closedWithin(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }
};

TEST_F(FullServerTest, IdleConnectionsMakeRoomForARequest) {
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(connectToServer());
    std::this_thread::sleep_for(50ms);  // distinct ages, accepted in order
  }
  auto start = std::chrono::steady_clock::now();
  // "close", so that the exchange ends with the answer (answers keep their
  // connection otherwise).
  auto ex = exchange({"GET /doc HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"}, 5s);
  EXPECT_EQ(statusOf(ex.received), 200) << ex.received;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Seven connections came to four places; each one that took the last place
  // closed the oldest idle one: the fourth to the seventh (the request)
  // closed the first four, and the two newest idle ones are still open.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(closedWithin(idle[i], 2s)) << "idle connection " << i;
  for (int i = 4; i < 6; ++i) EXPECT_FALSE(closedWithin(idle[i], 200ms)) << "idle connection " << i;
  for (int fd : idle) ::close(fd);
}

// Connections that announce a body and send it a byte at a time hold their
// places as idle ones do: a full server reclaims them for a request.
TEST_F(FullServerTest, DribbledBodiesMakeRoomForARequest) {
  std::vector<int> slow;
  const std::string head = "POST /act HTTP/1.1\r\nHost: " + host +
                           "\r\nX-Quorrel: 1\r\nContent-Length: 60000\r\n\r\n{";
  for (int i = 0; i < 6; ++i) {
    slow.push_back(connectToServer());
    ::send(slow.back(), head.data(), head.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);
  }
  auto ex = exchange({"GET /doc HTTP/1.1\r\nHost: " + host + "\r\n\r\n"}, 5s);
  EXPECT_EQ(statusOf(ex.received), 200) << ex.received;
  EXPECT_TRUE(closedWithin(slow[0], 2s)) << "the oldest dribbling connection";
  for (int fd : slow) ::close(fd);
}

TEST(ControlServerPort, ASecondServerOnTheSamePortFails) {
  ControlServer first, second;
  ASSERT_TRUE(first.start(PathTable{}, 0));
  EXPECT_FALSE(second.start(PathTable{}, first.port()));
}

}  // namespace
}  // namespace quorrel
