// How long the v2 state document holds `mu`, and how the agent's "/v2/state"
// route holds up under polling: one client as fast as it can, then 20 at
// once. Serves on the agent's control port, so no agent may be running.
// 60 routes, a full 200-line log, a signed-in account with daily usage.
#include <httplib.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/path_table.h"
#include "control/server.h"
#include "core/files.h"
#include "core/state.h"
#include "v2/state_doc.h"

#include "seeded_state.h"

using namespace quorrel;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// CPU time of the calling thread: the lock time without the waits that a
// busy machine adds when it preempts the holder.
Clock::duration threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * (values.size() - 1) + 0.5);
  return values[index];
}

// Time under `mu` per document: v2state takes and releases it itself, so the
// whole call is the lock time; writing the document happens after release.
void lockTime() {
  std::vector<double> build, buildCPU, write;
  size_t bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    auto c0 = threadCPU();
    auto t0 = Clock::now();
    json doc = v2state();
    auto t1 = Clock::now();
    buildCPU.push_back(micros(threadCPU() - c0));
    std::string text = writeDocument(doc);
    auto t2 = Clock::now();
    bytes = text.size();
    build.push_back(micros(t1 - t0));
    write.push_back(micros(t2 - t1));
  }
  std::printf("state document: %zu bytes, 60 routes, 200 log lines\n", bytes);
  std::printf("  lock time (build)      median %.1f us, p99 %.1f us\n", percentile(build, 0.5),
              percentile(build, 0.99));
  std::printf("  lock time (CPU only)   median %.1f us, p99 %.1f us\n", percentile(buildCPU, 0.5),
              percentile(buildCPU, 0.99));
  std::printf("  writing (after unlock) median %.1f us, p99 %.1f us\n", percentile(write, 0.5),
              percentile(write, 0.99));
}

void polling(int port) {
  const auto duration = std::chrono::seconds(3);
  {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    int count = 0;
    auto end = Clock::now() + duration;
    while (Clock::now() < end) {
      auto res = client.Get("/v2/state");
      if (!res || res->status != 200) {
        std::printf("  request failed\n");
        return;
      }
      ++count;
    }
    std::printf("one client:  %.0f documents/s\n",
                count / std::chrono::duration<double>(duration).count());
  }
  constexpr int clients = 20;
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  auto end = Clock::now() + duration;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        auto res = client.Get("/v2/state");
        if (!res || res->status != 200) ++failures;
        latencies[c].push_back(micros(Clock::now() - t0));
      }
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::printf("20 clients:  %.0f documents/s in all, latency median %.0f us, p99 %.0f us%s\n",
              all.size() / std::chrono::duration<double>(duration).count(), percentile(all, 0.5),
              percentile(all, 0.99), failures ? " (with failures)" : "");
}

}  // namespace

int main() {
  char folder[] = "/tmp/quorrel-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  dataDir = folder;
  bench::fillState();
  lockTime();

  // The agent's own control server, as the page polls it.
  if (!serveUI(buildPathTable()).empty()) {
    std::printf("port %d is taken (is an agent running?)\n", controlPort);
    return 1;
  }
  polling(controlPort);
  closeControlListener();

  std::string cleanup = std::string("rm -rf '") + folder + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
