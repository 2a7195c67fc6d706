#pragma once
// Talking to the local replica of the service (tests/testbed/replica).
#include <string>

#include "core/json.h"

namespace quorrel::test {

// The script that starts and stops the replica.
std::string replicaScript();
// Flips one of the replica's fault switches (POST to its admin address);
// answers the replica's whole state, or {} after recording a test failure.
json replicaAdmin(const std::string& path, const json& body = json::object());

}  // namespace quorrel::test
