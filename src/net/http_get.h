#pragma once
// One plain HTTP GET, never through a proxy.
#include <chrono>
#include <cstddef>
#include <string>

namespace quorrel {

struct HttpGetResult {
  bool ok = false;     // a body was received
  std::string body;
  std::string error;   // why not, when !ok
};

// Blocks up to `timeout` for the whole transfer; call without `mu`. An
// answer above `maxBytes` is a failure, found while receiving, and logged.
HttpGetResult httpGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxBytes);

}  // namespace quorrel
