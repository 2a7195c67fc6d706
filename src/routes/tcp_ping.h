#pragma once
// TCP reachability of a host: the pieces of `tcpPing` (declared in
// routes/search.h) that tests look at on their own.
#include <chrono>
#include <string>

namespace quorrel {

// "address:port", or "[address]:port" when the address holds a colon (IPv6).
std::string joinHostPort(const std::string& address, int port);
// One TCP connect to a numeric "address:port" / "[v6]:port", given up after
// `limit`; the connection is closed at once. True when it was established.
bool connectWithin(const std::string& hostPort, std::chrono::milliseconds limit);

}  // namespace quorrel
