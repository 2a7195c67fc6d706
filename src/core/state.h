#pragma once
// The agent's shared state: process-wide variables guarded by the one lock
// `mu`. Take `mu` only for short sections that read or write these; never
// across a network call, a process start or wait, a sleep, a proxy change or
// a call of `logf` (which takes `mu` itself).
#include <atomic>
#include <chrono>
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
    changes_.fetch_add(1, std::memory_order_release);
    m_.unlock();
  }
  // Sections that held the lock (and may have changed the state) so far.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  friend class ReadingState;
  std::mutex m_;
  std::atomic<uint64_t> changes_{0};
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
// Why the last sign-in ended when the user did not ask for it (shown on the
// sign-in screens until the next sign-in); empty otherwise.
extern std::string signOutReason;
// The route whose live check runs right after it came up: while it is the
// active route, "connected" is not yet known to carry traffic.
extern RouteRef liveCheckRoute;
extern std::chrono::system_clock::time_point connectedSince;  // epoch: never
extern std::optional<json> dailyUsage;
extern std::string pendingUpdate;

// Written by connect before it takes `mu`; read without it.
extern std::atomic<int> socksPort;
extern std::atomic<int> httpPort;

// Written once at start-up before any other task exists; read freely.
extern std::string dataDir;
extern std::string exeDir;

// Puts every variable above back to its start value (tests only).
void resetSharedState();

}  // namespace quorrel
