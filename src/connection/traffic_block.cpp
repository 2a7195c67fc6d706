/*
 * Occupies two loopback ports and turns away whoever connects. holdPorts binds both and starts one
 * thread, whose poll loop accepts clients, gathers their first bytes, and sends a refusal or the
 * 503 page before closing. releasePorts wakes that thread through a pipe, joins it, then closes
 * the listeners. The client list belongs to the thread alone, so the mutex only orders starting,
 * stopping and asking.
 */
#include "connection/traffic_block.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "net/ports.h"
#include "platform/process.h"
#include "platform/stored_value.h"

namespace quorrel {

namespace {

using Clock = std::chrono::steady_clock;

// Each client gets this long to send what it sends first, and at most this
// many are served at once (more wait in the listen queue).
constexpr auto clientWait = std::chrono::seconds(2);
constexpr size_t maxClients = 64;
// An HTTP client that sends this much without a blank line is answered anyway, which bounds what
// is stored for it.
constexpr size_t maxHeader = 8192;

int listenOn(int port) {
  int fd = openLoopbackListener(port);
  // Non-blocking, because a connection can vanish between poll and accept, and a blocking accept
  // would then stall the whole loop.
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits at most 200 ms for room in the socket buffer, then gives up on the rest: a client
      // that doesn't read holds up the one thread serving all the others.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) > 0) continue;
    }
    return;
  }
}

struct Client {
  int fd;
  bool socks;
  Clock::time_point deadline;
  std::string head;
};

// What a client has sent so far calls for: nothing yet (false), or the
// answer to send before closing (true, possibly empty).
bool answerFor(Client& c, std::string& answer) {
  if (c.socks) {
    // Only the first byte, the SOCKS version, decides. The replies contain zero bytes, hence the
    // explicit lengths; any other version leaves the answer empty and is just closed.
    if (c.head.empty()) return false;
    // SOCKS5: no method acceptable. SOCKS4: request rejected.
    if (c.head[0] == 5) answer = std::string("\x05\xff", 2);
    else if (c.head[0] == 4) answer = std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8);
    return true;
  }
  if (c.head.find("\r\n\r\n") == std::string::npos && c.head.size() < maxHeader) return false;
  answer = blockedAnswer();
  return true;
}

class Holder {
 public:
  bool start(int socks, int http) {
    // An earlier hold has to end first, or its own listeners would still occupy the ports when the
    // same numbers are asked for again.
    stop();
    int s = listenOn(socks);
    int h = s < 0 ? -1 : listenOn(http);
    // Covers both failures, since h is also -1 when the first port could not be taken.
    if (h < 0) {
      if (s >= 0) ::close(s);
      return false;
    }
    if (!closeOnExecPipe(wake_)) {
      ::close(s);
      ::close(h);
      return false;
    }
    socks_ = s;
    http_ = h;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void stop() {
    if (!thread_.joinable()) return;
    // The byte's value is never read; its arrival makes poll report the pipe and ends the loop.
    char byte = 1;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // Joining comes before closing: the thread still uses these descriptors, and a closed number
    // could be reused for something else.
    thread_.join();
    for (int fd : {socks_, http_, wake_[0], wake_[1]}) ::close(fd);
    socks_ = http_ = wake_[0] = wake_[1] = -1;
  }

  bool running() const { return thread_.joinable(); }

 private:
  void serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {socks_, POLLIN, 0}, {http_, POLLIN, 0}};
      // With no events requested, a waiting connection does not wake poll, so a full list causes
      // no spinning.
      if (clients.size() >= maxClients) fds[1].events = fds[2].events = 0;
      for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
      auto now = Clock::now();
      int timeout = -1;
      for (const Client& c : clients) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
        // A deadline already past gives 0, not a negative number, which poll would take as "wait
        // for ever". Clients with 1500 and 300 ms left give a timeout of 300.
        int ms = static_cast<int>(std::max<int64_t>(left, 0));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      // After an interrupted poll the revents are still the zeros set above, so the round only
      // checks deadlines.
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      for (int i : {1, 2}) {
        if (!(fds[i].revents & POLLIN)) continue;
        int fd = ::accept(fds[i].fd, nullptr, nullptr);
        if (fd < 0) continue;
        // accept does not pass on close-on-exec everywhere.
        int flags = ::fcntl(fd, F_GETFD);
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        clients.push_back({fd, i == 1, Clock::now() + clientWait, {}});
      }
      now = Clock::now();
      std::vector<Client> kept;
      // Entries 0 to 2 are the pipe and listeners, so client k sits at k + 3. With two polled
      // clients there are five entries; one just accepted has k = 2, and 5 < 5 fails, so it is
      // first read next round.
      for (size_t k = 0; k < clients.size(); ++k) {
        Client& c = clients[k];
        // The clients polled come first, in order; those just accepted after.
        const bool readable = k + 3 < fds.size() && fds[k + 3].revents;
        bool done = now >= c.deadline;
        if (readable) {
          char buf[2048];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n > 0) c.head.append(buf, static_cast<size_t>(n));
          else if (n == 0 || (errno != EAGAIN && errno != EINTR)) done = true;
        }
        std::string answer;
        if (answerFor(c, answer)) {
          sendAll(c.fd, answer);
          done = true;
        }
        if (done) {
          ::close(c.fd);
        } else {
          kept.push_back(std::move(c));
        }
      }
      clients = std::move(kept);
    }
    for (const Client& c : clients) ::close(c.fd);
  }

  int socks_ = -1, http_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

std::mutex holderLock;
Holder& holder() {
  // Never destroyed: destroying a std::thread that is still joinable at exit would terminate the
  // process.
  static Holder& h = *new Holder();
  return h;
}

}  // namespace

std::string blockOnLossFilePath() { return dataPath("blockonloss.txt"); }

bool blockOnLoss() {
  static StoredValue<bool>& stored = *new StoredValue<bool>(
      [](const std::optional<std::string>& text) { return !text || trimmed(*text) != "0"; });
  return stored.get(blockOnLossFilePath());
}

const char* lossConsequence(bool blocked) {
  return blocked ? "Traffic is blocked until you connect again."
                 : "Your traffic is not protected until you connect again.";
}

std::string blockedAnswer() {
  static const std::string body =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Quorrel</title>"
      "<p>Quorrel lost the connection. Open Quorrel to reconnect.</p></html>\n";
  return "HTTP/1.1 503 Service Unavailable\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: close\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool holdPorts(int socks, int http) {
  std::lock_guard guard(holderLock);
  return holder().start(socks, http);
}

void releasePorts() {
  // Held while the thread is joined, which cannot deadlock because serve never takes this lock.
  std::lock_guard guard(holderLock);
  holder().stop();
}

bool holdingPorts() {
  std::lock_guard guard(holderLock);
  return holder().running();
}

}  // namespace quorrel
