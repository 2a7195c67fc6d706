/*
 * Gives the fuzz targets a data folder of their own and an account to sign in with. Both folder
 * steps sit in function-local statics, so they run once per process however many inputs follow,
 * and a failure stops the run through require().
 */
#include "fuzz_support.h"

#include <stdlib.h>

#include "core/embedded.h"
#include "core/files.h"
#include "core/state.h"

namespace quorrel::fuzz {

const std::string& scratchFolder() {
  static const std::string folder = [] {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/quorrel-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    require(made != nullptr, "a temporary folder");
    return std::string(made);
  }();
  return folder;
}

void useScratchDataFolder() {
  static const bool ready = [] {
    dataDir = joinPath(scratchFolder(), "data");
    return makeFolders(dataDir, 0700, false);
  }();
  require(ready, "a data folder");
}

json signInAnswer() {
  json exits = json::array();
  for (const json& exit : asList(parseObject(embedded::builtinList).value_or(json::object()), "exits"))
    exits.push_back({{"name", str(exit, "name")},
                     {"uuid", "ab741b00-210d-4f07-98bb-c5a1cca6b217"},
                     {"trojan_password", "bc7bc7f88c941fd0ceb466f97d227cce"},
                     {"ss_password", "vPY+NdJmdZvVtXK3kRvulO=="}});
  return {{"token", "5b9bde293f23330812a884ae"},
          {"account", {{"username", "demo"}, {"used_bytes", 3435973837}, {"expires", 1893456000}}},
          {"config", {{"exits", exits}}}};
}

}  // namespace quorrel::fuzz
