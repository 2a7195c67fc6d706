#pragma once
// One plain HTTP GET, never through a proxy.
#include <chrono>
#include <string>

namespace quorrel {

struct HttpGetResult {
  bool ok = false;     // a body was received
  std::string body;
  std::string error;   // why not, when !ok
};

HttpGetResult httpGet(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace quorrel
