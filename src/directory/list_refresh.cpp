#include "directory/list_refresh.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <functional>

#include "core/files.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/timings.h"
#include "directory/server_list.h"
#include "net/curl_easy.h"
#include "net/http_get.h"

namespace quorrel {

namespace {


// Runs from a search, the refresher and an update check may overlap; one at a
// time keeps an older run from replacing a newer list that another just stored.
std::mutex updateListRun;

// The whole-number part of a list's "version", kept inside int so that an
// absurd value can't overflow the conversion.
int listVersion(const json& list) {
  double v = std::trunc(num(list, "version"));
  if (!(v > INT_MIN)) return INT_MIN;
  if (!(v < INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

}  // namespace

std::string relayURL(const std::string& host, const std::string& file) {
  return "http://" + host + ":" + std::to_string(entryHttpPort) + "/" + file;
}

std::vector<json> allEntries(const json& list) {
  std::vector<json> entries = asList(list, "entries");
  for (json entry : asList(list, "backup_entries")) {
    entry["backup"] = true;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> entryHosts(const json& list) {
  std::vector<std::string> hosts;
  for (const json& entry : allEntries(list)) hosts.push_back(str(entry, "ip"));
  return hosts;
}

int updateList() {
  std::lock_guard run(updateListRun);
  json inUseList = publicList();
  int inUse = listVersion(inUseList);
  std::vector<std::string> hosts = entryHosts(inUseList);

  std::mutex bestLock;
  int bestVersion = inUse;
  std::string bestBytes;
  bool found = false;

  std::vector<std::function<void()>> tasks;
  tasks.reserve(hosts.size());
  for (const std::string& host : hosts) {
    tasks.emplace_back([&, host] {
      HttpGetResult list = httpGet(relayURL(host, "servers2.json"), timings().listFetch, timings().maxDocument);
      HttpGetResult sig = httpGet(relayURL(host, "servers2.json.sig"), timings().listFetch, timings().maxDocument);
      if (!list.ok || !sig.ok || !signatureOK(list.body, sig.body)) return;
      auto doc = parseObject(list.body);
      if (!doc) return;
      int version = listVersion(*doc);
      std::lock_guard lock(bestLock);
      if (version > inUse && version > bestVersion) {
        bestVersion = version;
        bestBytes = std::move(list.body);
        found = true;
      }
    });
  }
  runTogether(std::move(tasks));

  if (!found) return 0;
  // The version counts as stored only once it is: a list that could not be
  // saved is fetched again at the next refresh.
  if (!writeFileAtomic(dataPath("servers.json"), bestBytes, 0600)) {
    logf("Could not save the server list; will try again later.");
    return 0;
  }
  return bestVersion;
}

}  // namespace quorrel
