#pragma once
// Signatures over server lists, as the deployment's one signing command makes
// them (detached PKCS #1 v1.5 over SHA-256), for relays run by tests.
#include <openssl/evp.h>

#include <string>

namespace quorrel::test {

// Signs with the demo key in tests/testbed/keys, whose modulus the agent
// carries; "" when the key can't be read.
std::string signWithDemoKey(const std::string& data);
// Signs with `key`; "" on failure.
std::string signWith(EVP_PKEY* key, const std::string& data);

}  // namespace quorrel::test
