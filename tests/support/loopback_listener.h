#pragma once
// A listening TCP socket on the loopback address of one family, on a port
// the system picks. Connects complete in the kernel's backlog; nothing needs
// to accept them. Never blocks.
#include <sys/socket.h>

namespace quorrel::test {

class LoopbackListener {
 public:
  explicit LoopbackListener(int family = AF_INET);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // False when the socket could not be made, bound or put to listen (the
  // machine has no such loopback address).
  bool ok() const { return fd_ >= 0; }
  // 0 unless ok().
  int port() const { return port_; }
  // Stops listening; the port is free again.
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorrel::test
