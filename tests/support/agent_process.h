#pragma once
// Runs an agent executable as a child process with a chosen environment and
// talks to its control port.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "core/json.h"
#include "platform/process.h"

namespace quorrel::test {

// Path of the agent with test seams (tool paths from the environment).
std::string testAgentPath();
// Path of the shipped agent executable.
std::string shippedAgentPath();

class AgentProcess {
 public:
  // Starts `executable` with the agent's environment plus `env`, and `args`
  // as its arguments.
  AgentProcess(const std::string& executable, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& args = {});
  ~AgentProcess();  // kills the agent and waits for it
  Process& process() { return *proc_; }
  bool started() const { return proc_ != nullptr; }
  // Waits until the control port answers GET /; false on timeout or exit.
  bool waitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void stop();

 private:
  std::shared_ptr<Process> proc_;
};

// Waits until nothing answers on the control port (an agent of another test
// run may hold it: resource locks bind one ctest run only); false after
// `limit`. An agent started meanwhile would hand over to that one and end.
bool waitForFreeControlPort(std::chrono::seconds limit = std::chrono::seconds(120));

// A client for the control port with the agent's own Host header.
httplib::Client controlClient();
// POST to the control port with X-Quorrel "1" and a JSON body.
httplib::Result postAction(const std::string& path, const std::string& body = "{}");

// The JSON document GET `path` answers on the control port ({} when none).
json controlDocument(const std::string& path);
// POSTs `body` to the action `path`; its answer, or null (with a test
// failure) when none came.
json controlAction(const std::string& path, const json& body = json::object());
// Polls `path` every 200 ms until `accept` holds; the last document either way.
json waitForDocument(const std::string& path, const std::function<bool(const json&)>& accept,
                     std::chrono::seconds timeout = std::chrono::seconds(120));

// How many processes have `text` in their command line (-1 when they cannot
// be listed). With the agent's data folder: its proxy cores, which read their
// configuration from there.
int processesMentioning(const std::string& text);

// A shell script at `path` that appends its arguments (one line per call) to
// `recordFile` and exits with `status`.
bool writeRecordingScript(const std::string& path, const std::string& recordFile, int status = 0);

}  // namespace quorrel::test
