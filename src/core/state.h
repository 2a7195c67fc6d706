#pragma once
// The agent's shared state: process-wide variables guarded by the one lock
// `mu`. Take `mu` only for short sections that read or write these; never
// across a network call, a process start or wait, a sleep, a proxy change or
// a call of `logf` (which takes `mu` itself).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/route.h"

namespace quorrel {

class Process;

inline constexpr int controlPort = 47321;
inline constexpr const char* pageURL = "http://127.0.0.1:47321/";

// The one lock of the shared state: a mutex that also counts the sections
// that held it. Every change of the state below is made in such a section,
// so while the count stands still nothing changed, and a state document
// built at that count is still true (an unchanged poll is answered without
// building one). Frequent readers that change nothing, the documents' own
// builds above all, hold it through ReadingState and leave the count.
class StateMutex {
 public:
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() {
    changes_.fetch_add(1);
    m_.unlock();
    announce();
  }
  // Sections that held the lock (and may have changed the state) so far.
  uint64_t changes() const { return changes_.load(); }
  // Blocks until changes() differs from `seen` (or, given one, `deadline`
  // passed): for a task that has nothing to do until the state moves (no
  // timer, no polling). Call without `mu`.
  void waitForChange(uint64_t seen) {
    std::unique_lock lock(waitLock_);
    waiters_.fetch_add(1);
    changed_.wait(lock, [&] { return changes_.load() != seen; });
    waiters_.fetch_sub(1);
  }
  void waitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(waitLock_);
    waiters_.fetch_add(1);
    changed_.wait_until(lock, deadline, [&] { return changes_.load() != seen; });
    waiters_.fetch_sub(1);
  }
  // Counts as a change without one, waking waitForChange: for a signal a
  // waiter keeps beside the state (a request to act at once, a stop).
  // Never blocks for long; callable with or without `mu`.
  void nudge() {
    changes_.fetch_add(1);
    announce();
  }

 private:
  friend class ReadingState;
  // Sequentially consistent with waitForChange's count of waiters, so that
  // a waiter either sees the new count or is told of it.
  void announce() {
    if (waiters_.load() > 0) {
      std::lock_guard lock(waitLock_);
      changed_.notify_all();
    }
  }
  std::mutex m_;
  std::atomic<uint64_t> changes_{0};
  std::atomic<int> waiters_{0};
  std::mutex waitLock_;
  std::condition_variable changed_;
};

extern StateMutex mu;

// Holds `mu` for a section that only reads the state (see StateMutex).
class ReadingState {
 public:
  ReadingState() { mu.m_.lock(); }
  ~ReadingState() { mu.m_.unlock(); }
  ReadingState(const ReadingState&) = delete;
  ReadingState& operator=(const ReadingState&) = delete;
};

// Guarded by `mu`.
extern std::string connState;  // "idle", "searching", "connecting", "connected"
extern std::deque<std::string> logLines;  // newest first, at most 200
extern std::optional<json> accountDoc;   // absent: signed out
extern std::vector<RouteRef> routeList;
extern RouteRef activeRoute;
extern std::shared_ptr<Process> xrayProc;
extern json selection;
extern bool refreshing;
extern std::string failRoute;
extern std::string failMessage;
// With failMessage "Couldn't connect", why the route failed: "answer" (its
// connection never came up) or "check" (it came up, but its live check
// failed); "" with any other failure or none.
extern std::string failWhy;
// Why the last sign-in ended when the user did not ask for it (shown on the
// sign-in screens until the next sign-in); empty otherwise.
extern std::string signOutReason;
// The route whose live check runs right after it came up: while it is the
// active route, "connected" is not yet known to carry traffic.
extern RouteRef liveCheckRoute;
extern std::chrono::system_clock::time_point connectedSince;  // epoch: never
extern std::optional<json> dailyUsage;
extern std::string pendingUpdate;
// What the user must know about the connection beyond connState, each true
// only while it holds: a check of the live connection failed or an automatic
// switch runs (`reconnecting`); no network at all (`offline`); traffic held
// back on the agent's own ports after a loss (`trafficBlocked`, with
// connState "idle" and failMessage saying why).
extern bool reconnecting;
extern bool offline;
extern bool trafficBlocked;
// The last automatic switch, for the page to tell: its sentence and when
// (epoch ms); null until one happened since the user's last connect or
// disconnect.
extern json lastMove;
// With a failure of a country selection whose exits all failed: the code of
// the country offered instead ("" when none or not that failure).
extern std::string failNext;

// Written by connect before it takes `mu`; read without it.
extern std::atomic<int> socksPort;
extern std::atomic<int> httpPort;

// Written once at start-up before any other task exists; read freely.
extern std::string dataDir;
extern std::string exeDir;

// Forgets the last failure: failRoute, failMessage and what came with it
// (failWhy, failNext). Caller holds `mu`.
void clearFailureLocked();

// Puts every variable above back to its start value (tests only).
void resetSharedState();

}  // namespace quorrel
