#pragma once
// Talking to the local replica of the service (tests/testbed/replica).
#include <cstddef>
#include <string>
#include <vector>

#include "core/json.h"

namespace quorrel::test {

// The script that starts and stops the replica.
std::string replicaScript();
// Ends the suite's replica, for a test that must not meet it (its relays
// answer at the built-in list's addresses, its API at the demo's). Such a
// test holds the "replica" resource lock; the next test that needs the
// replica starts it again. True when no replica runs any more.
bool stopReplica();
// The exit named in a route id ("via|exit|method").
std::string exitOf(const std::string& routeId);
// The position of a replica exit by name (its admin switches count from 0);
// -1 for another name.
int exitIndex(const std::string& name);

// The HTTP proxy port from the last "Connected: …" line of a state
// document's log; 0 when there is none.
int proxyPort(const json& doc);
// The replica's demo page fetched through the agent's HTTP proxy listener on
// `port`: it names the exit that carried the request. "no answer" or
// "status N" when it did not arrive.
std::string pageThroughAgent(int port);

// The replica's record of the check requests that reached it, oldest first
// (the latest 500): each with its "time" (seconds since the epoch) and the
// "exit" that carried it ("" when none did). Empty when the replica does not
// answer.
std::vector<json> checkLog();
// How many check requests the exit `exitName` carried after `since` (a
// "time" of the record above).
size_t checksThrough(const std::string& exitName, double since);
// The "time" of the latest check request on record; 0 when none.
double latestCheckTime();

// Flips one of the replica's fault switches (POST to its admin address);
// answers the replica's whole state, or {} after recording a test failure.
json replicaAdmin(const std::string& path, const json& body = json::object());

}  // namespace quorrel::test
