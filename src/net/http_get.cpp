/*
 * Fetches one http URL into memory with a single blocking transfer; ok turns true only after the
 * size, transfer and status tests have passed in that order.
 */
#include "net/http_get.h"

#include "core/log.h"
#include "net/curl_easy.h"

namespace quorrel {

HttpGetResult httpGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxBytes) {
  HttpGetResult result;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CurlHandle handle = newTransfer(url, timeout, errorBuffer);
  if (!handle) {
    result.error = "out of memory";
    return result;
  }
  CURL* h = handle.get();
  BoundedBody body;
  body.limit = maxBytes;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  receiveInto(h, body);
  CURLcode code = curl_easy_perform(h);
  // Tested before the general check because CURLE_FILESIZE_EXCEEDED is also not CURLE_OK and would
  // otherwise end as a plain curl error, without the log line.
  if (body.exceeded || code == CURLE_FILESIZE_EXCEEDED) {
    result.error = "answer larger than " + std::to_string(maxBytes) + " bytes";
    logf("Ignored the answer from %s: it is larger than %zu bytes.", url.c_str(), maxBytes);
    return result;
  }
  if (code != CURLE_OK) {
    result.error = curlErrorText(code, errorBuffer);
    return result;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Other successes fail too: a 204 gives "http 204".
  if (status != 200) {
    result.error = "http " + std::to_string(status);
    return result;
  }
  result.ok = true;
  result.body = std::move(body.text);
  return result;
}

}  // namespace quorrel
