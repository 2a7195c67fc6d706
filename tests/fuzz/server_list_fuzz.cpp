// A server list and its signature as a relay serves them. The signature
// check must refuse anything not signed by the list key without crashing,
// and a list that got past it (or the stored copy, read at every start)
// must not break any reader of it.
#include <stdint.h>

#include <mutex>
#include <string_view>

#include "core/files.h"
#include "core/state.h"
#include "directory/server_list.h"
#include "fuzz_support.h"
#include "list_consumers.h"

using namespace quorrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::useScratchDataFolder();
  {
    std::lock_guard lock(mu);
    accountDoc = fuzz::signInAnswer();
  }
  auto [listText, signature] =
      fuzz::splitInput(std::string_view(reinterpret_cast<const char*>(data), size), "\n--signature--\n");
  (void)signatureOK(listText, signature);

  auto list = parseObject(listText);
  if (!list) return 0;
  // Stored with a version above the built-in list's, so the agent reads it
  // instead of falling back.
  json stored = *list;
  stored["version"] = 9e15;
  fuzz::require(writeFileAtomic(dataPath("servers.json"), writeCompact(stored)), "the list is stored");
  fuzz::readEverything(publicList(), {});
  return 0;
}
