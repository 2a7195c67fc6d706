#include "net/proxied_get.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

// Sets for one check request what does not depend on the handle's past.
void aimThrough(CURL* h, const std::string& proxy, std::chrono::milliseconds limit,
                bool* sawBody) {
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, refuseBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, sawBody);
}

ProxiedGetResult perform(CURL* h, const char* errorBuffer, const bool& sawBody) {
  ProxiedGetResult result;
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

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// The certificates of a PEM text as a trust store; null when it holds none.
Store storeOf(const std::string& pem) {
  Store store(X509_STORE_new());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!store || !bio) {
    BIO_free(bio);
    return nullptr;
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int added = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    X509* cert = sk_X509_INFO_value(infos, i)->x509;
    if (cert && X509_STORE_add_cert(store.get(), cert) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return added > 0 ? std::move(store) : nullptr;
}

// Each connection's TLS context trusts the store parsed once.
CURLcode trustStore(CURL*, void* context, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

ProxiedGetResult proxiedGet(const std::string& url, const std::string& proxy,
                            std::chrono::milliseconds limit, const std::string& caPem) {
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CurlHandle handle = newTransfer(url, limit, errorBuffer);
  if (!handle) return {false, 0, "out of memory"};
  CURL* h = handle.get();
  bool sawBody = false;
  aimThrough(h, proxy, limit, &sawBody);
  if (!caPem.empty()) {
    curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  return perform(h, errorBuffer, sawBody);
}

CheckEndpoint& checkEndpoint() {
  static CheckEndpoint endpoint{checkURL(), std::string(embedded::checkCA)};
  return endpoint;
}

namespace {

// What a route check counts as passed, whoever made the request.
bool passes(const ProxiedGetResult& answer) { return answer.ok && answer.status == 204; }

}  // namespace

bool checkThrough(const std::string& proxy, std::chrono::milliseconds limit) {
  const CheckEndpoint& endpoint = checkEndpoint();
  return passes(proxiedGet(endpoint.url, proxy, limit, endpoint.caPem));
}

struct CheckClient::Reused {
  CheckEndpoint endpoint;  // what the handle was set up for
  CurlHandle handle;
  Store store;  // null: the system's store
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

CheckClient::CheckClient() = default;
CheckClient::~CheckClient() = default;

bool CheckClient::check(const std::string& proxy, std::chrono::milliseconds limit) {
  std::lock_guard guard(lock_);
  const CheckEndpoint& endpoint = checkEndpoint();
  if (!reused_ || reused_->endpoint.url != endpoint.url ||
      reused_->endpoint.caPem != endpoint.caPem) {
    auto fresh = std::make_unique<Reused>();
    fresh->endpoint = endpoint;
    fresh->handle = newCurl();
    if (!fresh->handle) return false;
    CURL* h = fresh->handle.get();
    curl_easy_setopt(h, CURLOPT_URL, fresh->endpoint.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, fresh->errorBuffer);
    // Never a kept connection: the check is about the route as it is now.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (!endpoint.caPem.empty()) {
      // Certificates that don't parse trust nothing, as a blob of them would.
      fresh->store = storeOf(endpoint.caPem);
      if (!fresh->store) return false;
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, trustStore);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, fresh->store.get());
    }
    reused_ = std::move(fresh);
  }
  CURL* h = reused_->handle.get();
  bool sawBody = false;
  aimThrough(h, proxy, limit, &sawBody);
  reused_->errorBuffer[0] = '\0';
  return passes(perform(h, reused_->errorBuffer, sawBody));
}

std::string socksProxy(int port) { return "socks5h://127.0.0.1:" + std::to_string(port); }

}  // namespace quorrel
