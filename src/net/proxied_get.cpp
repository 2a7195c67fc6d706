#include "net/proxied_get.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>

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

ProxiedGetResult resultOf(CURL* h, CURLcode code, const char* errorBuffer, const bool& sawBody) {
  ProxiedGetResult result;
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
  return resultOf(h, curl_easy_perform(h), errorBuffer, sawBody);
}

CheckEndpoint& checkEndpoint() {
  static CheckEndpoint endpoint{checkURL(), std::string(embedded::checkCA)};
  return endpoint;
}

namespace {

// What a route check counts as passed, whoever made the request.
bool passes(const ProxiedGetResult& answer) { return answer.ok && answer.status == 204; }

}  // namespace

std::string checkTarget() {
  std::string target;
  CURLU* url = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  if (url && curl_url_set(url, CURLUPART_URL, checkEndpoint().url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    target = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(url);
  return target;
}

bool checkThrough(const std::string& proxy, std::chrono::milliseconds limit) {
  const CheckEndpoint& endpoint = checkEndpoint();
  return passes(proxiedGet(endpoint.url, proxy, limit, endpoint.caPem));
}

namespace {

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// TLS records received: only the check endpoint's, which came back through
// the route (the proxy's own CONNECT answer is plain text from the core).
int noteFarBytes(CURL*, curl_infotype type, char*, size_t, void* seen) {
  if (type == CURLINFO_SSL_DATA_IN) *static_cast<bool*>(seen) = true;
  return 0;
}

// Runs the transfer on `multi`, given up once `firstAnswer` passed with
// nothing from the far end; the overall limit is the handle's own.
CURLcode performWatched(CURLM* multi, CURL* h, std::chrono::milliseconds firstAnswer,
                        const bool& farBytes) {
  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + firstAnswer;
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode code = CURLE_OPERATION_TIMEDOUT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    const auto now = Clock::now();
    if (!farBytes && now >= giveUp) break;
    // Woken by the transfer's own sockets; the first-answer deadline is the
    // only other reason to look, and past it curl's own timeout rules.
    auto wait = std::chrono::milliseconds(1000);
    if (!farBytes) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(giveUp - now));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
  }
  curl_multi_remove_handle(multi, h);
  return code;
}

}  // namespace

struct CheckClient::Reused {
  CheckEndpoint endpoint;  // what the handle was set up for
  CurlHandle handle;
  MultiHandle multi;
  Store store;  // null: the system's store
  char errorBuffer[CURL_ERROR_SIZE] = {};
  bool farBytes = false;
};

CheckClient::CheckClient() = default;
CheckClient::~CheckClient() = default;

bool CheckClient::check(const std::string& proxy, std::chrono::milliseconds limit,
                        std::chrono::milliseconds firstAnswer) {
  std::lock_guard guard(lock_);
  const CheckEndpoint& endpoint = checkEndpoint();
  if (!reused_ || reused_->endpoint.url != endpoint.url ||
      reused_->endpoint.caPem != endpoint.caPem) {
    auto fresh = std::make_unique<Reused>();
    fresh->endpoint = endpoint;
    fresh->handle = newCurl();
    fresh->multi.reset(curl_multi_init());
    if (!fresh->handle || !fresh->multi) return false;
    CURL* h = fresh->handle.get();
    // The debug hook is how the TLS records of the far end are seen as they
    // come; nothing is printed.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, noteFarBytes);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &fresh->farBytes);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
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
  reused_->farBytes = false;
  const CURLcode code = performWatched(reused_->multi.get(), h, firstAnswer, reused_->farBytes);
  return passes(resultOf(h, code, reused_->errorBuffer, sawBody));
}

std::string socksProxy(int port) { return "socks5h://127.0.0.1:" + std::to_string(port); }

}  // namespace quorrel
