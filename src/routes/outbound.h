#pragma once
#include <string>

#include "core/json.h"
#include "routes/route.h"

namespace quorrel {
// One proxy-core outbound for `route`, named `tag`.
json outbound(const Route& route, const std::string& tag);
}  // namespace quorrel
