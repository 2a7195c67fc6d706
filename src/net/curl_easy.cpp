#include "net/curl_easy.h"

#include <mutex>

#include "platform/platform.h"

namespace quorrel {

namespace {

// Children of the agent (Xray, the tools) must not inherit our connections.
curl_socket_t openCloexecSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  int fd = platform::openSocket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

CurlHandle newCurl() {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  // "" turns proxies off even when http_proxy, ALL_PROXY and the like name one.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Time-outs run on threads other than the main one; signals would hit any.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openCloexecSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  return handle;
}

CurlHandle newTransfer(const std::string& url, std::chrono::milliseconds limit, char* errorBuffer) {
  CurlHandle handle = newCurl();
  if (!handle) return handle;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  return handle;
}

size_t appendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

namespace {

size_t appendBounded(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<BoundedBody*>(target);
  size_t n = size * count;
  if (body->text.size() + n > body->limit) {
    body->exceeded = true;
    return 0;  // fails the transfer
  }
  body->text.append(data, n);
  return n;
}

}  // namespace

void receiveInto(CURL* handle, BoundedBody& body) {
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBounded);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body.limit));
}

std::string curlErrorText(CURLcode code, const char* errorBuffer) {
  if (errorBuffer != nullptr && errorBuffer[0] != '\0') return errorBuffer;
  return curl_easy_strerror(code);
}

}  // namespace quorrel
