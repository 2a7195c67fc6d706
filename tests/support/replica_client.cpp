#include "support/replica_client.h"
#include "platform/process.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace quorrel::test {

std::string replicaScript() { return std::string(QUORREL_SOURCE_DIR) + "/tests/testbed/replica"; }

bool stopReplica() { return runCommand(replicaScript(), {"stop"}).status == 0; }

json replicaAdmin(const std::string& path, const json& body) {
  httplib::Client client("127.0.5.1", 8080);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  auto res = client.Post(path, writeCompact(body), "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "replica admin " << path << " failed";
    return json::object();
  }
  return parseObject(res->body).value_or(json::object());
}

}  // namespace quorrel::test
