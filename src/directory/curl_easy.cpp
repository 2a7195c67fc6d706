#include "directory/curl_easy.h"

#include <sys/socket.h>

#include <mutex>

namespace quorrel {

namespace {

// Children of the agent (Xray, the tools) must not inherit our connections.
curl_socket_t openCloexecSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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

size_t appendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::string curlErrorText(CURLcode code, const char* errorBuffer) {
  if (errorBuffer != nullptr && errorBuffer[0] != '\0') return errorBuffer;
  return curl_easy_strerror(code);
}

}  // namespace quorrel
