/*
 * Lays out the folders and environment for an agent under test, then confirms that the agent just
 * started is the one answering. The program and the tools' files must be in place before the
 * start, since the environment merely names their paths. The file "opened.txt" links the two ends:
 * the opener script is told to write it, and servingAsOurs waits for it to appear.
 */
#include "support/seamed_agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace quorrel::test {

namespace fs = std::filesystem;

std::string placeSeamedAgent(const std::string& bin) {
  const std::string copy = bin + "/test_agent";
  if (fs::exists(copy)) return copy;
  std::error_code err;
  fs::copy_file(testAgentPath(), copy, err);
  // The link is tried once the copy has succeeded, so `err` still holds the first failure when it
  // is reported below.
  if (!err) {
    fs::create_symlink(std::string(QUORREL_BUILD_DIR) + "/xray-" + QUORREL_TEST_ARCH,
                       bin + "/xray-" + QUORREL_TEST_ARCH, err);
  }
  if (err) {
    ADD_FAILURE() << "could not place the agent in " << bin << ": " << err.message();
    return "";
  }
  return copy;
}

bool writeToolFiles(const std::string& tools) {
  if (writeTextFile(tools + "/services", "heading\nWi-Fi\n") &&
      writeRecordingScript(tools + "/open", tools + "/opened.txt"))
    return true;
  ADD_FAILURE() << "could not write the tools' files in " << tools;
  return false;
}

std::map<std::string, std::string> seamedEnvironment(const std::string& home, const std::string& tools) {
  return {{"HOME", home},
          {"PATH", "/usr/bin:/bin"},
          {"QUORREL_TEST_NETWORKSETUP", std::string(QUORREL_TEST_PROGRAM_DIR) + "/recording_tool"},
          {"QUORREL_TEST_OPEN", tools + "/open"},
          {"QUORREL_TEST_RECORD", tools + "/calls"},
          {"QUORREL_TEST_SERVICES", tools + "/services"}};
}

bool servingAsOurs(AgentProcess& agent, const std::string& tools) {
  using namespace std::chrono_literals;
  if (!agent.waitUntilServing()) {
    ADD_FAILURE() << "the agent does not serve";
    return false;
  }
  if (!eventually([&] { return readFile(tools + "/opened.txt").has_value(); })) {
    ADD_FAILURE() << "the agent opened no page";
    return false;
  }
  // Here running out of time is the good outcome: the wait answers true as soon as the process has
  // ended, and false when it is still running after 300 ms.
  if (eventually([&] { return agent.process().ended(); }, 300ms)) {
    ADD_FAILURE() << "another agent holds the control port";
    return false;
  }
  return true;
}

}  // namespace quorrel::test
