#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/digest.h"
#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "core/timings.h"
#include "directory/list_refresh.h"
#include "directory/server_list.h"
#include "net/curl_easy.h"
#include "net/http_get.h"
#include "update/app_update.h"

namespace quorrel {

void checkAppUpdate() {
  (void)updateList();
  json list = publicList();
  const json& app = member(list, "app");
  const json& mac = member(app, "mac");
  if (!app.is_object() || !mac.is_object()) return;
  double build = std::trunc(num(mac, "version"));
  if (!(build > appBuild)) return;
  if (buildRefused(build)) return;
  // No install could replace the app where it is: a download would only
  // fetch the same archive again at every start.
  if (updatesBlocked()) return;

  logf("A new Quorrel version is available. Downloading...");
  const std::string file = str(mac, "file");
  const std::string wanted = asciiLowered(str(mac, "sha256"));
  // A file that is not the one the signed list names is never saved; the
  // next relay may serve the right one.
  bool tampered = false;
  for (const auto& host : entryHosts(list)) {
    std::string url = relayURL(host, file);
    auto got = httpGet(url, timings().archiveDownload, timings().maxArchive);
    if (!got.ok) continue;
    if (sha256Hex(got.body) != wanted) {
      tampered = true;
      continue;
    }

    const std::string path = dataPath("update.zip");
    if (!writeFileAtomic(path, got.body, 0600)) {
      logf("Could not save the update; will try again later.");
      return;
    }
    setWaitingUpdate(build, wanted);
    std::string state;
    {
      std::lock_guard lock(mu);
      pendingUpdate = path;
      state = connState;
    }
    if (state == "connected" || state == "connecting") {
      logf("Update downloaded. It installs when you disconnect.");
    } else {
      applyPendingUpdate();
    }
    return;
  }
  if (tampered) {
    logf("Update download failed: the file is not the one the signed list names; will try again later.");
  } else {
    logf("Update download failed; will try again later.");
  }
}

}  // namespace quorrel
