// The built agent as a user meets it: one copy serves the control port, a
// second copy hands over to it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "platform/process.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace quorrel::test {
namespace {

std::string readAll(const std::string& path) {
  auto text = readFile(path);
  return text ? *text : "";
}

// Waits until `path` holds at least one line, or the timeout passes.
std::string waitForRecord(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readAll(path);
    if (!text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return readAll(path);
}

class RunningAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeRecordingScript(tools / "open", tools / "opened.txt"));
    agent = std::make_unique<AgentProcess>(
        testAgentPath(), std::map<std::string, std::string>{{"HOME", home.path()},
                                                            {"QUORREL_TEST_OPEN", tools / "open"}});
    ASSERT_TRUE(agent->waitUntilServing()) << "agent did not start serving";
  }
  void TearDown() override { agent.reset(); }

  TempDir home, tools;
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(RunningAgent, ServesThePagesAndGuardsActions) {
  auto client = controlClient();
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

  auto old = client.Get("/old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
  EXPECT_EQ(old->get_header_value("Cache-Control"), "no-store");

  auto quit = client.Post("/quit", "", "application/json");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 403);
  EXPECT_EQ(quit->body, "forbidden\n");
  EXPECT_EQ(quit->get_header_value("X-Content-Type-Options"), "nosniff");

  auto getQuit = client.Get("/quit", {{"X-Quorrel", "1"}});
  ASSERT_TRUE(getQuit);
  EXPECT_EQ(getQuit->status, 403);
  EXPECT_FALSE(agent->process().ended());

  auto state = client.Get("/v2/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_FALSE(state->has_header("Access-Control-Allow-Origin"));
}

TEST_F(RunningAgent, RefusesRequestsForOtherHostNames) {
  for (const char* host : {"evil.example:47321", "127.0.0.1.nip.example:47321", "localhost"}) {
    auto client = controlClient();
    for (const char* path : {"/", "/v2/state"}) {
      auto res = client.Get(path, {{"Host", host}});
      ASSERT_TRUE(res) << host;
      EXPECT_EQ(res->status, 403) << host << path;
      EXPECT_EQ(res->body, "forbidden\n") << host << path;
    }
    auto action = client.Post("/v2/disconnect", {{"Host", host}, {"X-Quorrel", "1"}}, "{}",
                              "application/json");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->status, 403) << host;
  }
  auto local = controlClient().Get("/", {{"Host", "localhost:47321"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
}

TEST_F(RunningAgent, OpensThePageAtStart) {
  EXPECT_EQ(waitForRecord(tools / "opened.txt", std::chrono::seconds(5)),
            "http://127.0.0.1:47321/\n");
}

TEST(AgentChildren, InheritNoSocketOfTheAgent) {
  // The opener lists what its shell holds open: the agent's control socket
  // (or any other) must not be among it.
  TempDir home, tools;
  ASSERT_TRUE(writeTextFile(tools / "open",
                            "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '" +
                                (tools / "fds.tmp") + "'\nmv '" + (tools / "fds.tmp") + "' '" +
                                (tools / "fds.txt") + "'\n",
                            0755));
  AgentProcess agent(testAgentPath(), {{"HOME", home.path()}, {"QUORREL_TEST_OPEN", tools / "open"}});
  ASSERT_TRUE(agent.waitUntilServing());
  std::string fds = waitForRecord(tools / "fds.txt", std::chrono::seconds(5));
  ASSERT_FALSE(fds.empty());
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST(ShippedAgent, SecondCopyHandsOverAndExitsAtOnce) {
  // The shipped binary, as a user would start it twice; on Linux its opener
  // is xdg-open from PATH, here a recording stand-in.
  TempDir firstHome, secondHome, bin;
  ASSERT_TRUE(writeRecordingScript(bin / "xdg-open", bin / "opened.txt"));
  const std::string path = bin.path() + ":/usr/bin:/bin";
  AgentProcess first(shippedAgentPath(), {{"HOME", firstHome.path()}, {"PATH", path}});
  ASSERT_TRUE(first.waitUntilServing());
  EXPECT_EQ(waitForRecord(bin / "opened.txt", std::chrono::seconds(5)), "http://127.0.0.1:47321/\n");

  auto started = std::chrono::steady_clock::now();
  AgentProcess second(shippedAgentPath(), {{"HOME", secondHome.path()}, {"PATH", path}});
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(second.process().waitFor(std::chrono::seconds(1))) << "second copy still running";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(second.process().exitStatus(), 0);
  EXPECT_EQ(readAll(bin / "opened.txt"), "http://127.0.0.1:47321/\nhttp://127.0.0.1:47321/\n")
      << "the second copy opens the page of the first";

  // It created its data folder and nothing else: no sign-in, no settings.
  std::string data = secondHome / "Library/Application Support/Quorrel";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::access((data + "/account.json").c_str(), F_OK), -1);
  // The first copy still serves.
  EXPECT_FALSE(first.process().ended());
  auto page = controlClient().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// A listener on 127.0.0.1:47321 until the object goes; with `uid`, held by a
// child process running as that user.
class PortSquatter {
 public:
  explicit PortSquatter(uid_t uid = ::geteuid()) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    // Only system calls after the fork: the test is multi-threaded.
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(47321);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 8) != 0)
        ::_exit(3);
      const char byte = 1;
      (void)::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    listening_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~PortSquatter() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  bool listening() const { return listening_; }

 private:
  pid_t child_ = -1;
  bool listening_ = false;
};

// A program that is not this user's agent holds the port: the agent must
// not open its page there (a look-alike would collect the password), and
// says why on its standard error.
TEST(ShippedAgent, LeavesAPortHeldByAnotherProgramAlone) {
  struct Case {
    const char* name;
    uid_t uid;
    const char* says;
  } cases[] = {
      {"another user's program", 65534, "a program of another user holds its address"},
      {"this user's other program", ::geteuid(), "another program ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != ::geteuid() && ::geteuid() != 0) {
      std::printf("skipped: needs root to listen as another user\n");
      continue;
    }
    PortSquatter squatter(c.uid);
    ASSERT_TRUE(squatter.listening());
    TempDir home, bin;
    ASSERT_TRUE(writeRecordingScript(bin / "xdg-open", bin / "opened.txt"));
    // Bounded, so that an agent that took the port after all cannot hang
    // the test.
    CommandResult run = runCommand(
        "/bin/sh", {"-c", "HOME='" + home.path() + "' PATH='" + bin.path() +
                              ":/usr/bin:/bin' exec timeout 10 '" + shippedAgentPath() + "' 2>&1"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("127.0.0.1:47321"), std::string::npos) << run.output;
    EXPECT_EQ(readAll(bin / "opened.txt"), "") << "opened the page of a program that is not Quorrel";
  }
}

}  // namespace
}  // namespace quorrel::test
