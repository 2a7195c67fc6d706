#pragma once
// libcurl easy handles for the agent's own HTTP calls: one per call, never
// shared, so no connection or TLS session carries over between calls; only
// the health watch's CheckClient keeps one for its checks' TLS sessions.
#include <curl/curl.h>

#include <chrono>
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

// A handle as `newCurl` gives, set for one transfer of `url` that must end
// within `limit`, with its failure text going to `errorBuffer` (at least
// CURL_ERROR_SIZE bytes, alive until the transfer ends).
CurlHandle newTransfer(const std::string& url, std::chrono::milliseconds limit, char* errorBuffer);

// Appends the received bytes to the std::string given as CURLOPT_WRITEDATA.
size_t appendToString(char* data, size_t size, size_t count, void* target);

// A body received up to a limit. Past the limit the transfer fails while
// receiving (CURLE_WRITE_ERROR), so an endless or huge answer never becomes
// a huge allocation.
struct BoundedBody {
  std::string text;
  size_t limit = 0;
  bool exceeded = false;
};
// Sets the write callback and data for `body`, and refuses an answer whose
// declared size is already above the limit.
void receiveInto(CURL* handle, BoundedBody& body);

// The text of a failed transfer: the handle's error buffer when it holds one,
// else libcurl's text for the code.
std::string curlErrorText(CURLcode code, const char* errorBuffer);

}  // namespace quorrel
