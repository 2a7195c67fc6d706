// A start that fails before the agent has a page: what it says must outlast
// standard error, which an app opened from Finder loses. The real agent is
// started with the control port held by another program of this user.
// Serial: it needs the control port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "support/tool_record.h"

namespace quorrel {
namespace {

using test::modeOf;

// The control port, held by this test program until the object goes.
class HeldControlPort {
 public:
  HeldControlPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(47321);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 8) == 0;
  }
  ~HeldControlPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The messages of the log file's lines, without their time stamps.
std::vector<std::string> messagesIn(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = readFile(path).value_or("");
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start + 21, end - start - 21));
    start = end + 1;
  }
  return out;
}

TEST(StartFailure, IsKeptInTheLogFileAndShownInADialogWithTheTextAsItsArgument) {
  ASSERT_TRUE(test::waitForFreeControlPort());
  HeldControlPort port;
  ASSERT_TRUE(port.held());
  test::TempDir home, tools;
  ASSERT_TRUE(test::writeRecordingScript(tools / "open", tools / "opened.txt"));
  const std::string said = "Quorrel could not start: another program (" + platform::executablePath() +
                           ") holds its address 127.0.0.1:47321, so its page was not opened. Quit "
                           "that program, or restart the Mac, and open Quorrel again.";
  const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
                                        "QUORREL_TEST_OPEN=" + (tools / "open"),
                                        "QUORREL_TEST_RECORD=" + (tools / "dialogs")};
  const std::string recorder = std::string(QUORREL_TEST_PROGRAM_DIR) + "/recording_tool";
  // Bounded, so that an agent that took the port after all cannot hang the test.
  auto start = [&](bool withDialogRunner) {
    std::vector<std::string> args = env;
    if (withDialogRunner) args.push_back("QUORREL_TEST_OSASCRIPT=" + recorder);
    for (const char* word : {"timeout", "20"}) args.push_back(word);
    args.push_back(test::testAgentPath());
    return runCommand("/usr/bin/env", args);
  };

  // With the dialog runner the Mac has (a recording stand-in here).
  EXPECT_EQ(start(true).status, 1);
  const std::string logFile = home / ".local/state/quorrel/quorrel.log";
  EXPECT_EQ(messagesIn(logFile), std::vector<std::string>{said});
  EXPECT_EQ(modeOf(logFile), 0600u);
  EXPECT_EQ(modeOf(home / ".local/state/quorrel"), 0700u);
  const auto dialogs = test::recordedArgs(tools / "dialogs");
  ASSERT_EQ(dialogs.size(), 1u);
  ASSERT_EQ(dialogs[0].size(), 8u);
  EXPECT_EQ(std::vector<std::string>(dialogs[0].end() - 2, dialogs[0].end()),
            (std::vector<std::string>{"Quorrel could not start", said}));
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(dialogs[0][i], "-e");
    // The script is the same whatever the failure: the text never enters it.
    EXPECT_EQ(dialogs[0][i + 1].find("127.0.0.1"), std::string::npos) << dialogs[0][i + 1];
  }
  EXPECT_EQ(dialogs[0][1], "on run argv");
  EXPECT_NE(dialogs[0][3].find("(item 2 of argv)"), std::string::npos) << dialogs[0][3];
  EXPECT_EQ(readFile(tools / "opened.txt").value_or(""), "") << "opened the page of a program that is not Quorrel";

  // Without one (Linux has none): no dialog, the file still keeps it, appended.
  EXPECT_EQ(start(false).status, 1);
  EXPECT_EQ(messagesIn(logFile), (std::vector<std::string>{said, said}));
  EXPECT_EQ(test::recordedArgs(tools / "dialogs").size(), 1u);
}

}  // namespace
}  // namespace quorrel
