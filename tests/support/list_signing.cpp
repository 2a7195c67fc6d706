/*
 * Makes SHA-256 signatures with OpenSSL and returns the raw bytes in a string. signWithDemoKey
 * loads its key from the source tree and hands it to signWith, where a null key or a failed
 * OpenSSL call becomes "".
 */
#include "support/list_signing.h"

#include <openssl/pem.h>

#include <cstdio>
#include <memory>

namespace quorrel::test {

std::string signWith(EVP_PKEY* key, const std::string& data) {
  if (key == nullptr) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  size_t length = 0;
  // Signing with a null buffer only reports the largest possible signature size, which sizes the
  // string for the second call.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return "";
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return "";
  // The second call sets length to the bytes really written, which may be fewer than reserved.
  signature.resize(length);
  return signature;
}

std::string signWithDemoKey(const std::string& data) {
  // Loaded on the first call and kept for the life of the process. A failed load is kept too, so
  // later calls return "" without trying the file again.
  static EVP_PKEY* demoKey = [] {
    std::string path = std::string(QUORREL_SOURCE_DIR) + "/tests/testbed/keys/list-signing-key.pem";
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return static_cast<EVP_PKEY*>(nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return key;
  }();
  return signWith(demoKey, data);
}

}  // namespace quorrel::test
