#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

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

namespace {

// Whether the file at `path` holds exactly the archive the signed list names.
bool holdsArchive(const std::string& path, const std::string& sha256) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const std::optional<std::string> digest = sha256HexOfFile(fd, timings().maxArchive);
  ::close(fd);
  return digest && !sha256.empty() && *digest == sha256;
}

// The verified archive at `path` waits for a moment without a connection,
// or is installed now when there is one.
void awaitInstall(double build, const std::string& sha256, const std::string& path,
                  const char* waitingLine) {
  setWaitingUpdate(build, sha256);
  std::string state;
  {
    std::lock_guard lock(mu);
    pendingUpdate = path;
    state = connState;
  }
  if (state == "connected" || state == "connecting") {
    if (waitingLine) logf("%s", waitingLine);
  } else {
    applyPendingUpdate();
  }
}

}  // namespace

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

  const std::string file = str(mac, "file");
  const std::string wanted = asciiLowered(str(mac, "sha256"));
  const std::string path = dataPath("update.zip");
  // Downloaded before: by an earlier check of this run (it waits for a
  // disconnect) or by a run that ended before installing it (a Quit leaves
  // it for this start, a crash too).
  if (holdsArchive(path, wanted)) {
    bool known;
    {
      std::lock_guard lock(mu);
      known = pendingUpdate == path;
    }
    known = known && waitingUpdateBuild() == build;
    awaitInstall(build, wanted, path,
                 known ? nullptr : "An update downloaded earlier installs when you disconnect.");
    return;
  }

  logf("A new Quorrel version is available. Downloading...");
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

    if (!writeFileAtomic(path, got.body, 0600)) {
      logf("Could not save the update; will try again later.");
      return;
    }
    awaitInstall(build, wanted, path, "Update downloaded. It installs when you disconnect.");
    return;
  }
  if (tampered) {
    logf("Update download failed: the file is not the one the signed list names; will try again later.");
  } else {
    logf("Update download failed; will try again later.");
  }
}

}  // namespace quorrel
