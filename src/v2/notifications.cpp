#include "v2/notifications.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

#include "connection/traffic_block.h"
#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "core/timings.h"
#include "platform/notify.h"
#include "platform/stored_value.h"
#include "routes/countries.h"

namespace quorrel {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopNotifying{false};
std::atomic<uint64_t> noticeRounds{0};

enum NoticeKind { kindLost, kindRestored, kindMoved, kindSignInEnded, kindPlanEnding, kindUpdateReady, kindCount };

struct Notification {
  std::string title;
  std::string text;
};

// What the watch compares between two looks at the shared state.
struct StateLook {
  std::string connState;
  bool blocked = false;
  bool reconnecting = false;
  // The active route's live check has not passed yet.
  bool checking = false;
  std::string failMessage;
  std::string exit;  // the active route's exit; "" without one
  double moveAt = 0;
  std::string moveText;
  bool signedIn = false;
  std::string signOutReason;
  double expires = 0;
  double used = 0;
  double quota = 0;
  std::string update;
};

StateLook lookAtState() {
  ReadingState reading;
  StateLook now;
  now.connState = connState;
  now.blocked = trafficBlocked;
  now.reconnecting = reconnecting;
  now.checking = activeRoute && activeRoute == liveCheckRoute;
  now.failMessage = failMessage;
  if (activeRoute) now.exit = activeRoute->Exit;
  if (lastMove.is_object()) {
    now.moveAt = num(lastMove, "at");
    now.moveText = str(lastMove, "msg");
  }
  now.signedIn = accountDoc.has_value();
  now.signOutReason = signOutReason;
  if (accountDoc) {
    const json& account = member(*accountDoc, "account");
    now.expires = num(account, "expires");
    now.used = num(account, "used_bytes");
    now.quota = num(account, "quota_bytes");
  }
  now.update = pendingUpdate;
  return now;
}

std::string noticeSentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

constexpr double secondsPerDay = 24 * 60 * 60;
constexpr double planWarningLead = 3 * secondsPerDay;
constexpr double dataWarningShare = 0.9;

class NoticeWatch {
 public:
  // Compares `now` with the last look and holds a notice of each kind that
  // changed in a way the user must be told. `wall` in seconds since the epoch.
  void compare(const StateLook& now, double wall) {
    const bool connected = now.connState == "connected";
    if (now.exit != exit_) {
      exit_ = now.exit;
      country_ = exit_.empty() ? "" : exitCountry(exit_);
    }
    // Lost: the connection the user had ended by itself (a failure says
    // why), or traffic is held back; once per loss.
    if (!lostTold_ && ((up_ && now.connState == "idle" && (now.blocked || !now.failMessage.empty())) ||
                       (now.blocked && !blocked_))) {
      hold(kindLost, {now.blocked ? "Traffic blocked" : "Connection lost",
                  noticeSentence(now.failMessage.empty() ? "Connection lost" : now.failMessage) + " " +
                      lossConsequence(now.blocked)});
      lostTold_ = true;
    }
    if (connected) up_ = true;
    if (now.connState == "idle") up_ = false;
    blocked_ = now.blocked;
    // Off by the user's own hand: no loss is left to be restored from.
    if (now.connState == "idle" && !now.blocked && now.failMessage.empty()) lostTold_ = false;

    // The health watch moved the connection: to another country is a move
    // the user must know of; within the country it is the connection back.
    if (now.moveAt != 0 && now.moveAt != moveAt_) {
      if (!steadyCountry_.empty() && !country_.empty() && country_ != steadyCountry_) {
        hold(kindMoved, {"Moved to " + country_, noticeSentence(now.moveText)});
      } else {
        hold(kindRestored, {"Connection restored", noticeSentence(now.moveText)});
      }
    }
    moveAt_ = now.moveAt;
    const bool carrying = connected && !now.checking && !now.reconnecting;
    if (lostTold_ && carrying) {
      hold(kindRestored, {"Connection restored",
                      country_.empty() ? "Connected again." : "Connected again through " + country_ + "."});
      lostTold_ = false;
    }
    if (carrying) steadyCountry_ = country_;

    if (!now.signedIn && !now.signOutReason.empty() && now.signOutReason != signOutReason_) {
      hold(kindSignInEnded, {"Signed out", noticeSentence(now.signOutReason)});
    }
    signOutReason_ = now.signOutReason;

    if (!now.update.empty() && now.update != update_) {
      hold(kindUpdateReady, {"Update ready", "A new version of Quorrel is ready. Open Quorrel and choose "
                                         "Restart to update."});
    }
    update_ = now.update;

    comparePlan(now, wall);
  }

  // Sends what is held and may go now; the time the next held one may go
  // (Clock::time_point::max() when none waits).
  Clock::time_point send() {
    Clock::time_point next = Clock::time_point::max();
    bool any = false;
    for (const auto& notice : held_) any = any || notice.has_value();
    if (!any) return next;
    const bool on = notificationsOn();
    for (int kind = 0; kind < kindCount; ++kind) {
      if (!held_[kind]) continue;
      if (!on) {
        held_[kind].reset();
        continue;
      }
      const auto now = Clock::now();
      if (sent_[kind] && now < *sent_[kind] + timings().notificationGap) {
        next = std::min(next, *sent_[kind] + timings().notificationGap);
        continue;
      }
      const Notification notice = std::move(*held_[kind]);
      held_[kind].reset();
      sent_[kind] = now;
      const std::string failure = platform::showNotification(notice.title, notice.text);
      if (failure.empty()) {
        failureLogged_ = false;
      } else if (!std::exchange(failureLogged_, true)) {
        logf("Could not show a notification: %s.", failure.c_str());
      }
    }
    return next;
  }

  // When the plan's end warning falls due, while it lies ahead.
  std::optional<double> planWarningAt(double wall) const {
    if (expires_ > 0 && expiryWarned_ != expires_ && wall < expires_ - planWarningLead)
      return expires_ - planWarningLead;
    return std::nullopt;
  }

 private:
  void hold(NoticeKind kind, Notification notice) {
    // A loss and its restoring both still held by the gap cancel out: the
    // user's last word on the connection (the one sent before) is true
    // again, and a late "lost" would be a false one.
    const int opposite = kind == kindLost ? kindRestored : kind == kindRestored ? kindLost : -1;
    if (opposite >= 0 && held_[opposite]) {
      held_[opposite].reset();
      return;
    }
    held_[kind] = std::move(notice);
  }

  void comparePlan(const StateLook& now, double wall) {
    expires_ = now.signedIn ? now.expires : 0;
    if (!now.signedIn) return;
    std::string ending;
    if (now.expires > 0 && wall < now.expires && wall >= now.expires - planWarningLead &&
        expiryWarned_ != now.expires) {
      expiryWarned_ = now.expires;
      const double days = std::ceil((now.expires - wall) / secondsPerDay);
      ending = days <= 1 ? "Your Quorrel plan ends within a day."
                         : formatted("Your Quorrel plan ends in %.0f days.", days);
    }
    // The data warning belongs to the plan period (its "expires"); usage
    // back under the mark means a new allowance.
    std::string data;
    const bool high = now.quota > 0 && now.used >= dataWarningShare * now.quota;
    if (!high) {
      dataWarned_ = false;
    } else if (!dataWarned_ || dataPeriod_ != now.expires) {
      dataWarned_ = true;
      dataPeriod_ = now.expires;
      const double share = std::min(100.0, std::floor(now.used * 100 / now.quota));
      data = share >= 100 ? "Your plan's data is used up."
                          : formatted("You have used %.0f %% of your plan's data.", share);
    }
    if (ending.empty() && data.empty()) return;
    const std::string title = ending.empty() ? "Your data is running out" : "Your plan ends soon";
    hold(kindPlanEnding, {title, ending.empty() ? data : data.empty() ? ending : ending + " " + data});
  }

  std::array<std::optional<Notification>, kindCount> held_;
  std::array<std::optional<Clock::time_point>, kindCount> sent_;
  bool failureLogged_ = false;

  bool up_ = false;
  bool blocked_ = false;
  bool lostTold_ = false;
  std::string exit_;
  std::string country_;
  // The country of the connection while it last carried without trouble.
  std::string steadyCountry_;
  double moveAt_ = 0;
  std::string signOutReason_;
  std::string update_;
  double expires_ = 0;
  double expiryWarned_ = 0;
  bool dataWarned_ = false;
  double dataPeriod_ = -1;
};

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string notificationsFilePath() { return dataPath("notifications.txt"); }

bool notificationsOn() {
  static StoredValue<bool>& stored = *new StoredValue<bool>(
      [](const std::optional<std::string>& text) { return !text || trimmed(*text) != "0"; });
  return stored.get(notificationsFilePath());
}

void runNotifications() {
  // Compared with a state where nothing has happened yet: what a start
  // already finds (a block a crash left, an update a past run downloaded,
  // a plan near its end) is told like any change.
  NoticeWatch watch;
  while (!stopNotifying.load()) {
    const uint64_t seen = mu.changes();
    const double wall = wallClockSeconds();
    watch.compare(lookAtState(), wall);
    Clock::time_point next = watch.send();
    // The clock may be changed meanwhile: a far warning is looked at again
    // within the hour.
    next = std::min(next, Clock::now() + std::chrono::hours(1));
    if (const auto due = watch.planWarningAt(wall); due && *due - wall < 3600) {
      next = std::min(next, Clock::now() + std::chrono::milliseconds(
                                               static_cast<int64_t>((*due - wall) * 1000) + 1));
    }
    noticeRounds.fetch_add(1);
    if (stopNotifying.load()) break;
    mu.waitForChange(seen, next);
  }
  stopNotifying.store(false);
}

void stopNotifications() {
  stopNotifying.store(true);
  mu.nudge();
}

uint64_t notificationRounds() { return noticeRounds.load(); }

}  // namespace quorrel
