// Stand-in for the proxy core in route-search and retest tests: accepts
// "run -c FILE", opens one SOCKS5 listener per inbound of FILE and carries
// each connection to the address and port of the inbound's outbound (by the
// routing rules, else the first outbound) instead of tunnelling. A connect
// that fails there is refused to the SOCKS client, so a test decides which
// routes work by which loopback listeners it opens, and the stand-in says so
// on standard output as the core's log does.
//
// When the configuration's folder holds "listen-delay-ms" (a number), the
// stand-in waits that long before it opens any listener, like a core that is
// slow to start.
//
// Every SOCKS request is appended to FILE.requests as "<inbound tag>
// <host>:<port>", with the host as the client sent it (a name when the
// client left name resolution to the proxy). FILE itself is kept as
// FILE.seen: the agent removes FILE when the core ends.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"

using namespace quorrel;

namespace {

struct Forward {
  std::string tag;
  std::string address;
  int port = 0;
};

std::mutex logLock;
std::string requestLog;

bool readAll(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int dial(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

void splice(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  while (poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      if (write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

void serve(int client, Forward forward) {
  unsigned char head[262];
  // Greeting: version, method count, methods; we take "no authentication".
  if (!readAll(client, head, 2) || head[0] != 5 || !readAll(client, head + 2, head[1])) {
    close(client);
    return;
  }
  const unsigned char noAuth[2] = {5, 0};
  if (write(client, noAuth, 2) != 2 || !readAll(client, head, 4) || head[1] != 1) {
    close(client);
    return;
  }
  std::string host;
  if (head[3] == 1) {
    unsigned char ip[4];
    if (!readAll(client, ip, 4)) return void(close(client));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip, text, sizeof text);
    host = text;
  } else if (head[3] == 3) {
    unsigned char len;
    if (!readAll(client, &len, 1)) return void(close(client));
    std::string name(len, '\0');
    if (!readAll(client, reinterpret_cast<unsigned char*>(name.data()), len)) {
      return void(close(client));
    }
    host = name;
  } else {
    unsigned char ip[16];
    if (!readAll(client, ip, 16)) return void(close(client));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, ip, text, sizeof text);
    host = text;
  }
  unsigned char portBytes[2];
  if (!readAll(client, portBytes, 2)) return void(close(client));
  {
    std::lock_guard lock(logLock);
    std::ofstream(requestLog, std::ios::app)
        << forward.tag << " " << host << ":" << (portBytes[0] * 256 + portBytes[1]) << "\n";
  }
  int upstream = dial(forward.address, forward.port);
  if (upstream < 0) {
    // As the core's log says it at its "warning" level, on standard output.
    std::lock_guard lock(logLock);
    std::printf("2026/01/01 00:00:00 [Warning] [1] app/proxyman/outbound: failed to process "
                "outbound traffic > proxy/vless/outbound: failed to find an available "
                "destination > common/retry: [dial tcp %s:%d: connect: connection refused] > "
                "common/retry: all retry attempts failed\n",
                forward.address.c_str(), forward.port);
    std::fflush(stdout);
  }
  unsigned char reply[10] = {5, static_cast<unsigned char>(upstream >= 0 ? 0 : 5), 0, 1};
  if (write(client, reply, sizeof reply) == static_cast<ssize_t>(sizeof reply) && upstream >= 0) {
    splice(client, upstream);
  }
  if (upstream >= 0) close(upstream);
  close(client);
}

json firstServer(const json& out) {
  const json& settings = member(out, "settings");
  auto servers = asList(settings, "vnext");
  if (servers.empty()) servers = asList(settings, "servers");
  return servers.empty() ? json::object() : servers.front();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") return 2;
  auto text = readFile(argv[3]);
  auto config = text ? parseObject(*text) : std::nullopt;
  if (!config) return 3;
  requestLog = std::string(argv[3]) + ".requests";
  if (!writeFileAtomic(std::string(argv[3]) + ".seen", *text)) return 3;

  const std::string folder = std::string(argv[3]).substr(0, std::string(argv[3]).rfind('/') + 1);
  if (auto delay = readFile(folder + "listen-delay-ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay->c_str())));
  }

  auto outbounds = asList(*config, "outbounds");
  std::vector<std::thread> listeners;
  for (const json& in : asList(*config, "inbounds")) {
    std::string outTag;
    for (const json& rule : asList(member(*config, "routing"), "rules")) {
      const json& tags = member(rule, "inboundTag");
      if (tags.is_array() && !tags.empty() && str(tags[0]) == str(in, "tag")) {
        outTag = str(rule, "outboundTag");
      }
    }
    Forward forward{str(in, "tag"), "", 0};
    for (const json& out : outbounds) {
      if (outTag.empty() || str(out, "tag") == outTag) {
        json server = firstServer(out);
        forward.address = str(server, "address");
        forward.port = static_cast<int>(num(server, "port"));
        break;
      }
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(num(in, "port")));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
      return 4;  // like the real core: an unusable listener ends the process
    }
    listeners.emplace_back([fd, forward] {
      for (;;) {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) std::thread(serve, client, forward).detach();
      }
    });
  }
  for (auto& t : listeners) t.join();
  // A configuration without inbounds: stay up like the real core until killed.
  for (;;) pause();
}
