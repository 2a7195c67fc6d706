#pragma once
// TCP reachability of a host: the ping that ranks routes, and its pieces.
// No shared state; callable from any task, never under `mu` (it blocks).
#include <chrono>
#include <string>
#include <utility>

namespace quorrel {

// Five TCP connects to `host`:`port` one after another, each given up after
// 700 ms: (mean connect time in ms, loss in percent); (9999, 100) when
// unreachable. Blocks for up to about 3.5 s plus the name lookup.
std::pair<double, double> tcpPing(const std::string& host, int port);

// "address:port", or "[address]:port" when the address holds a colon (IPv6).
std::string joinHostPort(const std::string& address, int port);
// One TCP connect to a numeric "address:port" / "[v6]:port", given up after
// `limit`; the connection is closed at once. True when it was established.
bool connectWithin(const std::string& hostPort, std::chrono::milliseconds limit);

}  // namespace quorrel
