#include "v2/open_at_login.h"

#include "core/files.h"
#include "core/text.h"
#include "platform/login_item.h"
#include "platform/platform.h"
#include "platform/stored_value.h"
#include "update/app_update.h"

namespace quorrel {

std::string loginProgram() {
  const std::string bundle = appBundle();
  // Through the launcher, as Finder starts the app: it picks the agent for
  // the Mac's processor, which may be another one after a migration.
  if (bundle.ends_with(".app")) return joinPath(bundle, "Contents/MacOS/Quorrel");
  return platform::executablePath();
}

bool openAtLogin() { return platform::loginItemPresent(); }

std::string openAtLoginOfferedFilePath() { return dataPath("openatlogin-offered.txt"); }

bool openAtLoginOffered() {
  static StoredValue<bool>& stored = *new StoredValue<bool>(
      [](const std::optional<std::string>& text) { return text && trimmed(*text) == "1"; });
  return stored.get(openAtLoginOfferedFilePath());
}

std::optional<std::string> setOpenAtLogin(bool on) {
  // Whatever comes of it, the user has chosen: the offer is not made again
  // (the setting stays on the settings screen). A failed save only means
  // the offer may show once more.
  (void)writeFileAtomic(openAtLoginOfferedFilePath(), "1", 0600);
  // A translocated copy or a disk image is gone after the next restart: a
  // login item naming it would start nothing, silently.
  if (on && updatesBlocked()) return moveBeforeOpenAtLogin;
  return platform::setLoginItem(loginProgram(), on);
}

}  // namespace quorrel
