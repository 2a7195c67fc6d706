#pragma once
// The two pages, served from the bytes compiled into the binary.
#include "control/server.h"

namespace quorrel {

// What the pages may load and who may frame them: nothing from elsewhere,
// no framing at all, requests only to the page's own origin.
inline constexpr const char* pageSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

void mainPageHandler(const HttpRequest& req, HttpResponse& res);
void oldPageHandler(const HttpRequest& req, HttpResponse& res);
}  // namespace quorrel
