#pragma once
// Points the network settings tool and the script runner at recording
// stand-ins (tests/programs/recording_tool, fake_osascript) for one test.
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/tool_record.h"

namespace quorrel::test {

struct ToolCall {
  std::vector<std::string> args;
  bool privileged = false;
  bool operator==(const ToolCall&) const = default;
};

class StandInTools {
 public:
  // `listing` is what the tool prints for "-listallnetworkservices".
  explicit StandInTools(const std::string& listing) {
    saved_ = platform::tools();
    writeTextFile(dir_ / "services", listing);
    platform::tools().networksetup = std::string(QUORREL_TEST_PROGRAM_DIR) + "/recording_tool";
    platform::tools().osascript = std::string(QUORREL_TEST_PROGRAM_DIR) + "/fake_osascript";
    setenv("QUORREL_TEST_RECORD", (dir_ / "calls").c_str(), 1);
    setenv("QUORREL_TEST_SERVICES", (dir_ / "services").c_str(), 1);
    setenv("QUORREL_TEST_SCRIPTS", (dir_ / "scripts").c_str(), 1);
    setenv("QUORREL_TEST_PROXYSTATE", (dir_ / "proxies").c_str(), 1);
    unsetenv("QUORREL_TEST_FAIL_DIRECT");
    unsetenv("QUORREL_TEST_CANCEL");
    unsetenv("QUORREL_TEST_PRIVILEGED");
  }
  ~StandInTools() {
    platform::tools() = saved_;
    for (const char* name : {"QUORREL_TEST_RECORD", "QUORREL_TEST_SERVICES", "QUORREL_TEST_SCRIPTS",
                             "QUORREL_TEST_FAIL_DIRECT", "QUORREL_TEST_CANCEL", "QUORREL_TEST_PROXYSTATE"})
      unsetenv(name);
  }
  // Direct calls whose first argument is `command` fail.
  void failDirect(const std::string& command) {
    setenv("QUORREL_TEST_FAIL_DIRECT", command.c_str(), 1);
  }
  void cancelPassword() { setenv("QUORREL_TEST_CANCEL", "1", 1); }
  // Each service's proxies as the stand-in tool keeps them.
  void setProxyState(const json& state) { writeTextFile(dir_ / "proxies", state.dump()); }
  json proxyState() const {
    return parseObject(readFile(dir_ / "proxies").value_or("{}")).value_or(json::object());
  }

  // Every call of the tool, listing included, in order.
  std::vector<ToolCall> calls() const {
    std::vector<ToolCall> out;
    for (const auto& line : recordLines(dir_ / "calls")) {
      ToolCall call;
      for (const auto& arg : line["args"]) call.args.push_back(arg.get<std::string>());
      call.privileged = line["privileged"].get<bool>();
      out.push_back(call);
    }
    return out;
  }
  // The calls that change a setting (the listing and the queries left out).
  std::vector<ToolCall> changes() const {
    std::vector<ToolCall> out;
    for (auto& call : calls())
      if (call.args.empty() || (call.args[0] != "-listallnetworkservices" &&
                                call.args[0].rfind("-get", 0) != 0))
        out.push_back(call);
    return out;
  }
  // Scripts handed to the script runner, in order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& line : recordLines(dir_ / "scripts")) out.push_back(line.get<std::string>());
    return out;
  }

 private:
  TempDir dir_;
  platform::ToolPaths saved_;
};

}  // namespace quorrel::test
