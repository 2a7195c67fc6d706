#include "app/startup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "app/path_table.h"
#include "connection/connection.h"
#include "connection/refresher.h"
#include "connection/system_proxy.h"
#include "control/server.h"
#include "core/files.h"
#include "core/log.h"
#include "core/log_file.h"
#include "core/state.h"
#include "core/tasks.h"
#include "core/text.h"
#include "directory/account.h"
#include "platform/desktop.h"
#include "platform/login_item.h"
#include "platform/platform.h"
#include "platform/system_events.h"
#include "routes/xray.h"
#include "update/app_update.h"
#include "update/update_timer.h"
#include "v2/actions.h"
#include "v2/health.h"
#include "v2/legacy.h"
#include "v2/notifications.h"

namespace quorrel {

std::string dataDirFor(const std::string& home) {
  return joinPath(joinPath(home, "Library/Application Support"), "Quorrel");
}

namespace {

// Valid UTF-8 without control characters other than line ends: what a
// text setting the agent wrote can hold.
bool plainText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7f) return false;
    const size_t n = utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool jsonObject(const std::string& text) { return parseObject(text).has_value(); }
bool zeroOrOne(const std::string& text) {
  const std::string value = trimmed(text);
  return value == "0" || value == "1";
}

// The files a run keeps for the next, and what a damaged one costs. Their
// readers treat a damaged file as a missing one and are read often, so the
// start says it once per file instead.
struct StoredFile {
  const char* name;
  bool (*valid)(const std::string&);
  const char* consequence;
};
const StoredFile storedFiles[] = {
    {"account.json", jsonObject, "sign in again"},
    {"autoconnect.txt", zeroOrOne, "auto-connect is on"},
    {"country.txt", plainText, "every country is searched"},
    {"servers.json", jsonObject, "the built-in server list is used until the next refresh"},
    {"proxy-journal.json", jsonObject, "your own proxy settings cannot be put back"},
    {"cores.json", jsonObject, "a proxy core of an earlier run may still be running"},
    {"openatlogin-offered.txt", zeroOrOne, "the offer to open Quorrel at login shows again"},
};

void checkStoredFiles() {
  // Without the folder every file would say the same; one line says it all.
  struct stat folder {};
  const bool found = ::stat(dataDir.c_str(), &folder) == 0;
  if (!found || !S_ISDIR(folder.st_mode)) {
    const std::string problem = found ? "a file stands in its place" : std::strerror(errno);
    logf("Could not use the Quorrel folder in Application Support (%s); nothing can be saved.",
         problem.c_str());
    return;
  }
  for (const StoredFile& file : storedFiles) {
    const std::string path = dataPath(file.name);
    struct stat info {};
    std::string problem;
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
      problem = S_ISDIR(info.st_mode) ? "a folder stands in its place" : "it is not a file";
    } else if (auto text = readFile(path); !text) {
      problem = std::strerror(errno);
    } else if (!file.valid(*text)) {
      problem = "it is damaged";
    }
    if (!problem.empty())
      logf("Could not use %s in the Quorrel folder (%s); %s.", file.name, problem.c_str(),
           file.consequence);
  }
}

// A failure that ends the agent before its page exists. Standard error
// reaches a terminal only; an app opened from Finder keeps nothing of it,
// so the log file keeps it and a dialog tells the user now.
void reportStartFailure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // Nothing more to do when the file cannot be written: the dialog says it.
  (void)appendLogFile(platform::logFilePath(), message);
  platform::showFailureDialog("Quorrel could not start", message);
}

// Another program holds the control port. Only this user's own running
// copy of the agent gets the page: anything else there (another user's
// look-alike above all) would be handed the password typed into it. The
// update's restart meets the same check when a program took the port in
// the moment it was free.
int handOverToRunningCopy(const std::string& url, bool atLogin) {
  const std::optional<std::string> holder = platform::ownListenerProgram(controlPort);
  const std::string ours = fileNameOf(platform::executablePath());
  if (holder && !ours.empty() && fileNameOf(*holder) == ours) {
    // At login nobody asked for the page: the copy already running is all
    // the login item wants.
    if (!atLogin) platform::openURL(url, true);
    return 0;
  }
  const std::string who = !holder ? "a program of another user"
                          : holder->empty() ? "another program"
                                            : "another program (" + *holder + ")";
  reportStartFailure("Quorrel could not start: " + who + " holds its address 127.0.0.1:" +
                     std::to_string(controlPort) +
                     ", so its page was not opened. Quit that program, or restart the Mac, and "
                     "open Quorrel again.");
  return 1;
}

void endOnSignal() {
  const int first = platform::waitForEndSignal();
  // A second request while the first is being carried out (a stuck proxy
  // tool, an impatient user) ends the agent at once; the proxy journal puts
  // the user's settings back at the next start.
  go([] { ::_exit(128 + platform::waitForEndSignal()); });
  logf("Quitting (asked by the system, signal %d).", first);
  takeDownForTheEnd();
  endAgent(0);
}

}  // namespace

void settleFolders() {
  dataDir = dataDirFor(platform::homeDir());
  // A folder that cannot be made shows up as failed saves, which say so.
  (void)makeFolders(dataDir, 0700, true);
  // The sign-in and the proxy journal live here: a folder made earlier by
  // someone else's rules (0755) is closed to other users all the same.
  (void)::chmod(dataDir.c_str(), 0700);
  exeDir = parentPath(platform::executablePath());
}

int runAgent(int argc, const char* const* argv) {
  bool atLogin = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], platform::atLoginOption) == 0) atLogin = true;
  // A client that goes away mid-answer must not end the agent.
  signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that every thread inherits it: an end asked
  // by the system arrives only where endOnSignal waits for it.
  platform::holdEndSignals();
  platform::raiseOpenFileLimit();
  platform::limitAllocatorArenas();
  settleFolders();
  // No tunnel outlives a sign-in the service refused, whichever call learns it.
  signInEnding() = endRefusedSignIn;
  // The live core's reports of connections it could not carry reach the
  // health watch as they come.
  outboundFailed() = noteOutboundFailure;
  // So does each user connection the core carries: the tunnel is in use.
  tunnelUsed() = noteTunnelUse;

  beforeRestart() = closeControlListener;
  std::string handOver = serveUI(buildPathTable());
  if (!handOver.empty()) return handOverToRunningCopy(handOver, atLogin);
  // From here on the activity log outlives the agent too; a copy that only
  // handed over keeps out of the running one's file.
  keepLogIn(platform::logFilePath());

  go(endOnSignal);
  checkStoredFiles();
  // Says at once when the app runs where no update can replace it, before
  // the first check would find that out.
  (void)updatesBlocked();
  // A run that never disconnected (killed, crashed) left the user's proxy
  // settings in its journal: put them back before anything else. Without a
  // journal nothing is touched, so no password dialog appears at start.
  restoreSystemProxyAfterCrash();
  // A core of a run that was killed may still hold the listener ports.
  endLeftoverCores();
  loadAccount();
  logf("Quorrel for Mac ready.");
  startSignedIn();

  // A start at login runs in the background until the user opens Quorrel
  // (which hands over to this copy and opens the page then).
  if (!atLogin) go([] { platform::openURL(pageURL, false); });
  go([] { runUpdateTimer(); });
  go([] { runRefresher(); });
  go([] { runHealthWatch(); });
  go([] { runNotifications(); });
  go([] {
    auto events = platform::openSystemEvents();
    if (!events) {
      logf("The system's notices of wakes and network changes are unavailable; the connection "
           "is checked on its schedule only.");
      return;
    }
    followSystemEvents(*events);
  });

  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quorrel
