#include "net/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

namespace quorrel {

int openLoopbackListener(int port) {
  if (port < 0 || port > 65535) return -1;
  int fd = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The proxy core opens its listeners with address reuse, so a port whose
  // old connections linger in TIME_WAIT is free for it, and must be for us.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int freePort() {
  int fd = openLoopbackListener(0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool portFree(int port) {
  int fd = openLoopbackListener(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool listenerPorts(int preferredSocks, int preferredHttp, int& socks, int& http) {
  if (portFree(preferredSocks) && portFree(preferredHttp)) {
    socks = preferredSocks;
    http = preferredHttp;
    return true;
  }
  // Two asks may hand out the same port, and an ask may fail (0).
  for (int attempt = 0; attempt < 8; ++attempt) {
    socks = freePort();
    http = freePort();
    if (socks > 0 && http > 0 && socks != http) return true;
  }
  socks = http = 0;
  return false;
}

}  // namespace quorrel
