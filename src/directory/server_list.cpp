/*
 * Picks the server list in use by comparing the stored copy's version with the built-in one's, and
 * checks list signatures with an RSA key built from the embedded modulus. updateList() passes
 * downloaded bytes through signatureOK() before it writes the file that currentList() reads.
 */
#include "directory/server_list.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "core/embedded.h"
#include "core/files.h"
#include "platform/stored_value.h"

namespace quorrel {

namespace {

// Turns a library's free function into a stateless deleter, so every early return below releases
// what was already built.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;

constexpr unsigned long listKeyExponent = 65537;

// The list-signing public key from the built-in modulus; null when the
// modulus text isn't a whole base-16 number.
Key listSigningKey() {
  std::string hex = listKeyModulusHex();
  if (hex.empty()) return nullptr;
  BIGNUM* raw = nullptr;
  // BN_hex2bn stops at the first character that isn't a hex digit and returns how many it read:
  // "12G4" gives 2 against a size of 4, and the key is refused.
  int digits = BN_hex2bn(&raw, hex.c_str());
  BigNum modulus(raw);
  if (!modulus || digits != static_cast<int>(hex.size())) return nullptr;
  BigNum exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), listKeyExponent) != 1) return nullptr;

  // The builder keeps pointers to both numbers until OSSL_PARAM_BLD_to_param copies them, so they
  // must outlive that call.
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
    return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Key(key);
}

}  // namespace

std::shared_ptr<const json> currentList() {
  // Never deleted, so static destruction at exit can't pull it from under a thread still reading.
  static StoredValue<std::shared_ptr<const json>>& stored =
      *new StoredValue<std::shared_ptr<const json>>([](const std::optional<std::string>& text) {
        static const auto builtin =
            std::make_shared<const json>(parseObject(embedded::builtinList).value_or(json::object()));
        std::optional<json> storedDoc = text ? parseObject(*text) : std::nullopt;
        // A tie keeps the built-in list: stored 7 against built-in 7 returns the built-in one,
        // stored 8 wins.
        if (storedDoc && num(*storedDoc, "version") > num(*builtin, "version"))
          return std::make_shared<const json>(std::move(*storedDoc));
        return builtin;
      });
  return stored.get(dataPath("servers.json"));
}

json publicList() { return *currentList(); }

bool signatureOK(std::string_view data, std::string_view signature) {
  Key key = listSigningKey();
  if (!key) return false;
  DigestContext context(EVP_MD_CTX_new());
  if (!context) return false;
  // RSA keys verify with PKCS #1 v1.5 padding unless told otherwise.
  if (EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                              nullptr) != 1)
    return false;
  // Only 1 means a match; errors can be negative, which a plain truth test would accept.
  return EVP_DigestVerify(context.get(),
                          reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace quorrel
