#pragma once
// libcurl easy handles for the agent's own HTTP calls: one per call, never
// shared, so no connection or TLS session carries over between calls.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace quorrel {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// A new handle that connects directly (neither the system's nor an
// environment-named proxy applies), raises no signals and opens its sockets
// close-on-exec. A caller that must go through a proxy sets CURLOPT_PROXY and
// CURLOPT_NOPROXY again itself. Null only when libcurl is out of memory.
CurlHandle newCurl();

// Appends the received bytes to the std::string given as CURLOPT_WRITEDATA.
size_t appendToString(char* data, size_t size, size_t count, void* target);

// The text of a failed transfer: the handle's error buffer when it holds one,
// else libcurl's text for the code.
std::string curlErrorText(CURLcode code, const char* errorBuffer);

}  // namespace quorrel
