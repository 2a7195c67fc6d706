#pragma once
// The account API over HTTPS, authenticated only by the pinned SHA-256
// digest of the server's leaf certificate, checked inside the handshake.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace quorrel {

struct ApiResult {
  std::optional<json> doc;  // present when a server answered
  int status = 0;           // that answer's HTTP status; 0 when none answered
  std::string error;        // the last attempt's error when none answered
};

// POST with `body` (compact JSON) when given, else GET; "Authorization:
// Bearer <token>" when the token is not empty. Tries each API address in
// turn, blocking up to 8 s on each for the whole exchange, and reads the
// stored server list: call without `mu`.
ApiResult api(const std::string& path, const std::optional<json>& body,
              const std::string& token);

// Accepts the presented chain (DER, leaf first) only when the leaf's digest
// equals the pin; returns the error text to abort the handshake, "" to accept.
std::string checkApiPin(const std::vector<std::string>& derChain, const std::string& pinHex);

}  // namespace quorrel
