/*
 * Binds a listening socket to the loopback address in the constructor and reads back the port the
 * kernel chose. A failure at any step leaves fd_ negative, which is what ok() reports.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace quorrel::test {

LoopbackListener::LoopbackListener(int family) {
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Zeroed, so the port stays 0 and bind picks a free one; getsockname then overwrites the address
  // with the real port.
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close();
    return;
  }
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close(), such as the destructor's, do nothing instead of closing a reused
  // descriptor number.
  fd_ = -1;
}

}  // namespace quorrel::test
