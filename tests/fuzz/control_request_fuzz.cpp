// Raw bytes sent to the real control server over loopback: whatever they
// hold, no handler may run for a request that did not carry the agent's own
// Host, and no guarded handler for one without POST and the guard header.
// The checks read the raw bytes, not what the server parsed, so a parser
// that admitted something the bytes never said is caught.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <string_view>

#include "control/server.h"
#include "fuzz_support.h"

using namespace quorrel;
using fuzz::require;

namespace {

std::atomic<int> pagesServed{0};
std::atomic<int> guardedServed{0};
std::atomic<size_t> largestBody{0};

ServerLimits fuzzLimits() {
  ServerLimits limits;
  // Inputs that stop half-way must not hold a run up for the real 5 s.
  limits.headerDeadline = std::chrono::milliseconds(300);
  limits.bodyIdleSeconds = 1;
  limits.maxBody = 4096;
  return limits;
}

ControlServer& server() {
  static ControlServer* instance = [] {
    auto* made = new ControlServer;
    PathTable table;
    Handler page = [](const HttpRequest&, HttpResponse& res) {
      ++pagesServed;
      res.setContent("page", "text/html; charset=utf-8");
    };
    table.add("/v2/state", page);
    table.add("/", page);
    table.add("/v2/connect", GuardedHandler{[](const HttpRequest& req, HttpResponse& res) {
      ++guardedServed;
      size_t seen = largestBody.load();
      while (req.body.size() > seen && !largestBody.compare_exchange_weak(seen, req.body.size())) {
      }
      writeJSON(res, json::object());
    }});
    require(made->start(std::move(table), 0, fuzzLimits()), "the server starts");
    return made;
  }();
  return *instance;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether some line of `raw` is the header `name` (lower case) with exactly
// one of `values`, white space around it allowed. A value ends at a NUL, as
// libmicrohttpd reads it: "X-Quorrel: 1\0x" passes as "1". No browser can
// send a NUL in a header or a method (fetch refuses such values and writes
// Host itself), so no web page can use that; a process on this machine
// needs no trick.
bool hasHeaderLine(const std::string& raw, const std::string& name,
                   std::initializer_list<std::string> values) {
  const std::string low = lower(raw);
  for (size_t at = low.find("\n" + name + ":"); at != std::string::npos;
       at = low.find("\n" + name + ":", at + 1)) {
    size_t start = at + name.size() + 2;
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string value = raw.substr(start, end - start);
    value = value.substr(0, value.find('\0'));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!value.empty() && blank(value.front())) value.erase(0, 1);
    while (!value.empty() && blank(value.back())) value.pop_back();
    for (const std::string& wanted : values)
      if (lower(value) == wanted) return true;
  }
  return false;
}

// Sends `raw`, ends the sending side and reads until the server closes.
void exchange(uint16_t port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "a socket");
  timeval wait{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "a connection");
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early; what it read counts
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ControlServer& agent = server();
  const std::string port = std::to_string(agent.port());
  // Inputs name the agent's real port; the server listens on a free one.
  std::string raw(reinterpret_cast<const char*>(data), size);
  for (size_t at = raw.find("47321"); at != std::string::npos; at = raw.find("47321", at + port.size()))
    raw.replace(at, 5, port);

  pagesServed = 0;
  guardedServed = 0;
  largestBody = 0;
  exchange(agent.port(), raw);

  const std::string framed = "\n" + raw;
  bool ownHost = hasHeaderLine(framed, "host", {"127.0.0.1:" + port, "localhost:" + port});
  bool guardHeader = hasHeaderLine(framed, "x-quorrel", {"1"});
  // The method, too, is read up to a NUL ("POST\0junk /path" is a POST).
  bool posted = false;
  for (size_t at = framed.find("\nPOST"); at != std::string::npos; at = framed.find("\nPOST", at + 1)) {
    char after = at + 5 < framed.size() ? framed[at + 5] : ' ';
    if (after == ' ' || after == '\0') posted = true;
  }
  if (pagesServed > 0) require(ownHost, "a page served only to the agent's own Host");
  if (guardedServed > 0) {
    require(ownHost, "a guarded handler reached only with the agent's own Host");
    require(guardHeader && posted, "a guarded handler reached only by POST with the guard");
    require(largestBody <= fuzzLimits().maxBody, "no body above the limit reaches a handler");
  }
  return 0;
}
