#pragma once
#include <string>

#include "core/json.h"
#include "core/route.h"

namespace quorrel {
// One proxy-core outbound for `route`, named `tag`: "vmess", "trojan" and
// "ss" get their own form, every other method key the VLESS-over-WebSocket
// form. Keys missing from the merged exit come out as null. Reads only the
// route's identity fields, so it takes no lock.
json outbound(const Route& route, const std::string& tag);
}  // namespace quorrel
