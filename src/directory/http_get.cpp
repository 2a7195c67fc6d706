/*
 * Makes one blocking GET on a fresh handle that goes with the call, so calls on different threads
 * share nothing here. The body reaches the caller only after a complete transfer with status 200.
 */
#include "directory/http_get.h"

#include "directory/curl_easy.h"

namespace quorrel {

HttpGetResult httpGet(const std::string& url, std::chrono::milliseconds timeout) {
  HttpGetResult result;
  CurlHandle handle = newCurl();
  if (!handle) {
    result.error = "out of memory";
    return result;
  }
  CURL* h = handle.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Bounds the whole exchange, connecting included; libcurl takes 0 as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    result.error = curlErrorText(code, errorBuffer);
    return result;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects aren't followed by default, so a 301 ends here as "http 301".
  if (status != 200) {
    result.error = "http " + std::to_string(status);
    return result;
  }
  result.ok = true;
  result.body = std::move(body);
  return result;
}

}  // namespace quorrel
