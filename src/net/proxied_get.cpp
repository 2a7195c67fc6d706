#include "net/proxied_get.h"

#include "core/embedded.h"
#include "net/curl_easy.h"

namespace quorrel {

namespace {

// The body is not wanted: stop at its first byte. Headers, and with them the
// status, have arrived by then, so the transfer still counts as answered.
size_t refuseBody(char*, size_t, size_t, void* sawBody) {
  *static_cast<bool*>(sawBody) = true;
  return 0;
}

}  // namespace

ProxiedGetResult proxiedGet(const std::string& url, const std::string& proxy,
                            std::chrono::milliseconds limit, const std::string& caPem) {
  ProxiedGetResult result;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CurlHandle handle = newTransfer(url, limit, errorBuffer);
  if (!handle) {
    result.error = "out of memory";
    return result;
  }
  CURL* h = handle.get();
  bool sawBody = false;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, refuseBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sawBody);
  if (!caPem.empty()) {
    curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && sawBody && status != 0)) {
    result.ok = true;
    result.status = status;
  } else {
    result.error = curlErrorText(code, errorBuffer);
  }
  return result;
}

CheckEndpoint& checkEndpoint() {
  static CheckEndpoint endpoint{checkURL(), std::string(embedded::checkCA)};
  return endpoint;
}

bool checkThrough(const std::string& proxy, std::chrono::milliseconds limit) {
  const CheckEndpoint& endpoint = checkEndpoint();
  ProxiedGetResult answer = proxiedGet(endpoint.url, proxy, limit, endpoint.caPem);
  return answer.ok && answer.status == 204;
}

std::string socksProxy(int port) { return "socks5h://127.0.0.1:" + std::to_string(port); }

}  // namespace quorrel
