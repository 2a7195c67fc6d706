/*
 * Runs work on threads and carries on when the system refuses one: the thread constructor's
 * std::system_error is caught, counted and reported through sayRefused. `go` detaches its threads
 * and tracks them in `running`, while runTogether joins its own and leaves that count alone.
 * Presses builds on `go`, handing a waiting job to a thread that has just finished one.
 */
#include "core/tasks.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace quorrel {

namespace {
std::atomic<int> running{0};
// A flood of refusals says so once, not once per task: the log keeps only
// its last lines.
std::atomic<bool> refusalSaid{false};

void sayRefused() {
  if (!refusalSaid.exchange(true))
    logf("Could not start background work: the system allows no more threads right now.");
}
}  // namespace

std::atomic<int> refused{0};

bool go(std::function<void()> task) {
  ++running;
  try {
    std::thread([task = std::move(task)] {
      task();
      --running;
    }).detach();
  } catch (const std::system_error&) {
    --running;
    ++refused;
    sayRefused();
    return false;
  }
  // A successful start ends the run of refusals, so the next refusal is logged again.
  refusalSaid = false;
  return true;
}

void runTogether(std::vector<std::function<void()>> jobs) {
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> refusedJobs;
  threads.reserve(jobs.size());
  for (auto& job : jobs) {
    try {
      // Copied, not moved: if the constructor throws, `job` is still whole for refusedJobs.
      threads.emplace_back(job);
    } catch (const std::system_error&) {
      ++refused;
      sayRefused();
      refusedJobs.push_back(std::move(job));
    }
  }
  for (auto& job : refusedJobs) job();
  for (std::thread& thread : threads) thread.join();
}

int tasksRunning() { return running.load(); }

int refusedTasks() { return refused.load(); }

bool Presses::press(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    if (running_ >= limit_) {
      // With a limit of 1, the first press runs, a second waits, and a third overwrites the
      // second, which then never runs.
      waiting_ = std::move(job);
      return true;
    }
    ++running_;
  }
  if (go([this, job = std::move(job)]() mutable { run(std::move(job)); })) return true;
  std::lock_guard guard(lock_);
  --running_;
  return false;
}

void Presses::run(std::function<void()> job) {
  for (;;) {
    job();
    // Looking for a waiting job and giving up the slot happen under one lock, so a press cannot
    // leave a job behind in between.
    std::lock_guard guard(lock_);
    if (!waiting_) {
      --running_;
      return;
    }
    job = std::move(waiting_);
    // A moved-from std::function has an unspecified value; only this makes the emptiness test
    // reliable.
    waiting_ = nullptr;
  }
}

}  // namespace quorrel
