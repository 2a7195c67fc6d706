/*
 * Measures how quickly a host accepts TCP connections. tcpPing resolves the name once, before the
 * clock starts, and then times several connects in sequence to that one numeric address.
 * connectWithin makes each connect on its own non-blocking socket and closes it before returning,
 * so nothing carries over between attempts.
 */
#include "net/tcp_ping.h"

#include "core/timings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace quorrel {

namespace {

constexpr int pingAttempts = 5;
const std::pair<double, double> unreachable{9999, 100};

// The first address the system resolver gives for `host`, as text.
std::string firstAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (found->ai_family == AF_INET) {
    raw = &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  } else if (found->ai_family == AF_INET6) {
    // For any other address family raw stays null and the result is empty, which tcpPing treats as
    // unreachable.
    raw = &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr;
  }
  std::string result;
  if (raw && inet_ntop(found->ai_family, raw, text, sizeof text)) result = text;
  freeaddrinfo(found);
  return result;
}

}  // namespace

std::string joinHostPort(const std::string& address, int port) {
  if (address.find(':') != std::string::npos) {
    return "[" + address + "]:" + std::to_string(port);
  }
  return address + ":" + std::to_string(port);
}

bool connectWithin(const std::string& hostPort, std::chrono::milliseconds limit) {
  // The last colon is the separator, since an IPv6 address has its own: "[::1]:443" splits into
  // "[::1]" and "443", and the brackets are then stripped for getaddrinfo.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so no name lookup can block outside the limit; a host name fails here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* addr = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addr) != 0 || !addr) return false;

  bool connected = false;
  int fd = platform::openSocket(addr->ai_family, SOCK_STREAM, 0, /*nonBlocking=*/true);
  if (fd >= 0) {
    if (connect(fd, addr->ai_addr, addr->ai_addrlen) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&p, 1, static_cast<int>(limit.count()));
      } while (ready < 0 && errno == EINTR);
      // Readiness only says the connect has finished, and a refused one wakes poll too; SO_ERROR
      // tells which it was.
      if (ready == 1) {
        int error = 0;
        socklen_t len = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(addr);
  return connected;
}

std::pair<double, double> tcpPing(const std::string& host, int port) {
  std::string address = firstAddress(host);
  if (address.empty()) return unreachable;
  std::string target = joinHostPort(address, port);
  std::chrono::steady_clock::duration total{};
  int successes = 0;
  for (int i = 0; i < pingAttempts; ++i) {
    auto start = std::chrono::steady_clock::now();
    // A failed attempt counts towards the loss but adds no time to the mean.
    if (connectWithin(target, timings().pingConnect)) {
      total += std::chrono::steady_clock::now() - start;
      ++successes;
    }
  }
  if (successes == 0) return unreachable;
  double totalMs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(total).count());
  // Four successes totalling 100 ms give a mean of 25 and a loss of (5 - 4) * 100 / 5 = 20.
  return {totalMs / successes, (pingAttempts - successes) * 100.0 / pingAttempts};
}

}  // namespace quorrel
