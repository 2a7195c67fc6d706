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

// `config` (a proxy core's whole configuration) made to refuse every
// connection to the control server's port, whatever address or name it is
// sent to: a routing rule ahead of all others sends them to a blackhole
// outbound, added last so that the first outbound stays the default. Every
// core's configuration passes through here: anyone on this machine can reach
// a core's listeners, and what a core carries to the control server arrives
// from a process of the user's own. Takes no lock.
json refuseControlServer(json config);
}  // namespace quorrel
