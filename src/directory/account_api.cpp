#include "directory/account_api.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

#include "core/digest.h"
#include "core/log.h"
#include "core/timings.h"
#include "directory/server_list.h"
#include "net/curl_easy.h"

namespace quorrel {

namespace {


struct PinCheck {
  std::string pin;
  std::string error;  // why the last handshake was refused; "" when it wasn't
};

// Replaces the chain verification of every handshake on this context. It runs
// before the client sends its Finished message, so a refusal ends the
// connection before any request byte is written.
int verifyPinnedChain(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<PinCheck*>(arg);
  std::vector<std::string> chain;
  if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(presented); ++i) {
      unsigned char* der = nullptr;
      int length = i2d_X509(sk_X509_value(presented, i), &der);
      if (length <= 0) continue;
      chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(length));
      OPENSSL_free(der);
    }
  }
  std::string error = checkApiPin(chain, check->pin);
  if (!error.empty()) {
    check->error = error;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

CURLcode installPinCheck(CURL*, void* sslContext, void* arg) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // libcurl sets SSL_VERIFY_NONE when peer verification is off, and with it
  // OpenSSL would carry on past a failed check; the pin must end the handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, verifyPinnedChain, arg);
  return CURLE_OK;
}

// Base URLs that a request can be built from: strings that parse as https
// URLs with a host. Anything else would either fail or, worse, go out without
// the pinned handshake.
std::vector<std::string> apiBases(const json& list) {
  std::vector<std::string> bases;
  const json& api = member(list, "api");
  if (!api.is_array()) return bases;
  for (const json& entry : api) {
    if (!entry.is_string()) continue;
    std::string base = entry.get<std::string>();
    CURLU* url = curl_url();
    if (url == nullptr) continue;
    char* scheme = nullptr;
    char* host = nullptr;
    bool usable = curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  std::string_view(scheme) == "https" && host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(url);
    if (usable) bases.push_back(std::move(base));
  }
  return bases;
}

struct HeaderList {
  curl_slist* head = nullptr;
  ~HeaderList() { curl_slist_free_all(head); }
  void add(const std::string& line) {
    if (curl_slist* next = curl_slist_append(head, line.c_str())) head = next;
  }
};

}  // namespace

std::string checkApiPin(const std::vector<std::string>& derChain, const std::string& pinHex) {
  if (derChain.empty()) return "no certificate";
  std::string digest = sha256Hex(derChain.front());
  if (digest.empty() || digest != pinHex) return "API certificate mismatch";
  return "";
}

ApiResult api(const std::string& path, const std::optional<json>& body,
              const std::string& token) {
  json list = publicList();
  std::string pin = str(list, "api_pin_sha256");
  std::string content = body ? writeCompact(*body) : std::string();

  ApiResult result;
  for (const std::string& base : apiBases(list)) {
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const std::string url = base + path;
    CurlHandle handle = newTransfer(url, timings().apiExchange, errorBuffer);
    if (!handle) {
      result.error = "out of memory";
      continue;
    }
    CURL* h = handle.get();
    PinCheck check{pin, ""};
    BoundedBody received;
    received.limit = timings().maxDocument;
    HeaderList headers;

    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    receiveInto(h, received);
    // The pin replaces the authority and host-name checks; a resumed session
    // would skip the certificate, so none is kept.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, installPinCheck) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &check) != CURLE_OK) {
      // Without the hook nothing would authenticate the server: never send.
      result.error = "TLS peer check unavailable";
      continue;
    }
    if (body) {
      headers.add("Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, content.c_str());
    }
    if (!token.empty()) headers.add("Authorization: Bearer " + token);
    if (headers.head != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.head);

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      result.error = !check.error.empty() ? check.error : curlErrorText(code, errorBuffer);
      continue;
    }
    if (received.exceeded || code == CURLE_FILESIZE_EXCEEDED) {
      result.error = "answer too large";
      logf("Ignored the answer from %s: it is larger than %zu bytes.", url.c_str(), timings().maxDocument);
      continue;
    }
    // An answer arrived: a body cut short keeps what was read.
    result.doc = parseObject(received.text).value_or(json::object());
    result.status = static_cast<int>(status);
    result.error.clear();
    return result;
  }
  return result;
}

}  // namespace quorrel
