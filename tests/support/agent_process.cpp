/*
 * Starts an agent as a child process and talks to it over HTTP on the fixed loopback port 47321.
 * The constructor spawns it, waitUntilServing polls until it answers, and the free functions then
 * fetch or post JSON through controlClient. Those functions take no AgentProcess, so they reach
 * whichever process holds the port; waitForFreeControlPort, called before a start, rules out an
 * earlier holder.
 */
#include "support/agent_process.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_dir.h"

namespace quorrel::test {

std::string testAgentPath() { return std::string(QUORREL_TEST_PROGRAM_DIR) + "/test_agent"; }
std::string shippedAgentPath() { return QUORREL_AGENT_PATH; }

// env(1) reads leading NAME=VALUE arguments as assignments and runs the first argument without
// '=', so the variables come first, then the executable, then its own arguments. A path with '='
// in it would be taken for a variable.
AgentProcess::AgentProcess(const std::string& executable,
                           const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& args) {
  SpawnOptions options{"/usr/bin/env", {}};
  for (const auto& [k, v] : env) options.args.push_back(k + "=" + v);
  options.args.push_back(executable);
  options.args.insert(options.args.end(), args.begin(), args.end());
  proc_ = spawnProcess(options);
}

AgentProcess::~AgentProcess() { stop(); }

// Also run by the destructor. The kill comes first because the agent is not expected to end by
// itself while wait() is pending.
void AgentProcess::stop() {
  if (!proc_) return;
  proc_->kill();
  proc_->wait();
}

bool AgentProcess::waitUntilServing(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked in each round so that an agent that exits early ends the wait at once instead of
    // using up the timeout.
    if (!proc_ || proc_->ended()) return false;
    auto client = controlClient();
    // Shortens the 2 s connect limit set by controlClient. The 30 s read limit stays, and the
    // deadline is only checked between rounds, so a server that connects but stays silent can
    // stretch the wait beyond the timeout.
    client.set_connection_timeout(std::chrono::milliseconds(200));
    if (auto res = client.Get("/"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool waitForFreeControlPort(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = controlClient();
    client.set_connection_timeout(std::chrono::milliseconds(200));
    // Any response, even an error status, means the port is still held; only a request that gets
    // none counts as free.
    if (!client.Get("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

httplib::Client controlClient() {
  httplib::Client client("127.0.0.1", 47321);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(30));
  return client;
}

httplib::Result postAction(const std::string& path, const std::string& body) {
  auto client = controlClient();
  return client.Post(path.c_str(), {{"X-Quorrel", "1"}}, body, "application/json");
}

json controlDocument(const std::string& path) {
  auto res = controlClient().Get(path.c_str());
  // No response, another status and a body that does not parse all give {}, so pollers can treat
  // an agent that is still starting like one without data.
  if (!res || res->status != 200) return json::object();
  return parseObject(res->body).value_or(json::object());
}

json controlAction(const std::string& path, const json& body) {
  auto res = postAction(path, writeCompact(body));
  if (!res || res->status != 200) {
    ADD_FAILURE() << path << " was not answered";
    return nullptr;
  }
  // An unparsable body gives null as well, but without the recorded test failure.
  return parseObject(res->body).value_or(json(nullptr));
}

json waitForDocument(const std::string& path, const std::function<bool(const json&)>& accept,
                     std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  json doc = controlDocument(path);
  // The document is tested before the clock, so even a zero timeout gets one fetch and one test.
  // `accept` must cope with {}, and the caller has to check the returned document, since a timeout
  // returns it too.
  while (!accept(doc) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    doc = controlDocument(path);
  }
  return doc;
}

int processesMentioning(const std::string& text) {
  int found = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* entry = readdir(proc)) {
    // Entries of /proc that start with a digit are processes; the rest are system files.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
    // Arguments are separated by NUL bytes here, so `text` has to lie within a single argument to
    // be found.
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) ++found;
  }
  closedir(proc);
  return found;
}

bool writeRecordingScript(const std::string& path, const std::string& recordFile, int status) {
  // "$*" joins the arguments with spaces: a call with `a` and `b c` records the line `a b c`. The
  // record path stands in single quotes, so it must not contain one itself.
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + recordFile + "'\nexit " +
                       std::to_string(status) + "\n";
  return writeTextFile(path, script, 0755);
}

}  // namespace quorrel::test
