#include "platform/process.h"
#include "support/replica_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <regex>

namespace quorrel::test {

std::string replicaScript() { return std::string(QUORREL_SOURCE_DIR) + "/tests/testbed/replica"; }

// For "direct|Zurich|ss" the bars stand at 6 and 13, so the cut starts at 7 and is 6 long:
// "Zurich". An id without a bar comes back whole, because npos + 1 wraps to 0.
std::string exitOf(const std::string& routeId) {
  auto first = routeId.find('|');
  auto second = routeId.find('|', first + 1);
  return routeId.substr(first + 1, second - first - 1);
}

int exitIndex(const std::string& name) {
  // The order is the replica's own numbering ("/exit/1" is New York), so moving a name would send
  // a fault to another exit.
  const char* names[] = {"Frankfurt", "New York", "Dallas", "Amsterdam", "Zurich"};
  for (int i = 0; i < 5; ++i)
    if (name == names[i]) return i;
  return -1;
}

int proxyPort(const json& doc) {
  static const std::regex connected(R"(Connected: .* \(proxy 127\.0\.0\.1:(\d+)\))");
  for (const json& line : member(doc, "log")) {
    // Asking a non-string entry for a string would throw, so such entries are passed over.
    if (!line.is_string()) continue;
    std::smatch m;
    std::string text = line.get<std::string>();
    if (std::regex_search(text, m, connected)) return std::stoi(m[1]);
  }
  return 0;
}

std::string pageThroughAgent(int port) {
  httplib::Client client("www.quorrel.test", 8080);
  // The client connects to the proxy and hands it the host name, so the name need not resolve on
  // this machine.
  client.set_proxy("127.0.0.1", port);
  client.set_connection_timeout(10);
  client.set_read_timeout(20);
  auto res = client.Get("/");
  if (!res) return "no answer";
  if (res->status != 200) return "status " + std::to_string(res->status);
  return res->body;
}

bool stopReplica() { return runCommand(replicaScript(), {"stop"}).status == 0; }

std::vector<json> checkLog() {
  httplib::Client client("127.0.5.1", 8080);
  auto res = client.Get("/check-log");
  if (!res) return {};
  return asList(parseObject(res->body).value_or(json::object()), "requests");
}

size_t checksThrough(const std::string& exitName, double since) {
  size_t count = 0;
  for (const json& entry : checkLog())
    if (str(entry, "exit") == exitName && num(entry, "time") > since) ++count;
  return count;
}

double latestCheckTime() {
  double latest = 0;
  for (const json& entry : checkLog()) latest = std::max(latest, num(entry, "time"));
  return latest;
}

json replicaAdmin(const std::string& path, const json& body) {
  httplib::Client client("127.0.5.1", 8080);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  auto res = client.Post(path, writeCompact(body), "application/json");
  // A failed request has no response, so that is tested before the status. ADD_FAILURE does not
  // leave the caller's test, which carries on with {}.
  if (!res || res->status != 200) {
    ADD_FAILURE() << "replica admin " << path << " failed";
    return json::object();
  }
  return parseObject(res->body).value_or(json::object());
}

}  // namespace quorrel::test
