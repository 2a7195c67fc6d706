#pragma once
#include <string>
#include <vector>

namespace quorrel {
// Names of the enabled network services; empty when the tool fails.
std::vector<std::string> networkServices();
// Points the web, secure web and SOCKS proxies of every enabled service at
// the live listeners (on) or switches them off.
void setSystemProxy(bool on);
}  // namespace quorrel
