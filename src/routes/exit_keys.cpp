#include "routes/exit_keys.h"

#include <mutex>

#include "core/state.h"
#include "directory/server_list.h"

namespace quorrel {

std::vector<json> exitsWithKeys() {
  std::vector<json> merged;
  std::vector<json> keys;
  {
    std::lock_guard guard(mu);
    if (!accountDoc) return merged;
    keys = asList(member(member(*accountDoc, "config"), "exits"));
  }
  // The list is read and parsed after the lock is released. The default
  // relay position counts only the objects of the list, which is exactly
  // what asList keeps.
  const std::vector<json> exits = asList(publicList(), "exits");
  for (size_t position = 0; position < exits.size(); ++position) {
    const json& exit = exits[position];
    const std::string name = str(exit, "name");
    for (const auto& entry : keys) {
      if (str(entry, "name") != name) continue;
      json object = exit;
      if (!object.contains("relay_index")) object["relay_index"] = position;
      for (const char* key : {"uuid", "trojan_password", "ss_password"})
        object[key] = member(entry, key);
      merged.push_back(std::move(object));
    }
  }
  return merged;
}

}  // namespace quorrel
