#pragma once
// The control server frame: the loopback listener, the path table, the two
// page handlers and the admission rule for state-changing requests.
//
// Every web page the user's browser opens can reach this server, so the
// frame decides what a request may do from its headers alone: the Host
// check, the method and the guard run before a single body byte is read,
// and a request that is refused or fails closes its connection, so no byte
// of it can ever be read as a request of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/http_message.h"
#include "core/json.h"
#include "core/timings.h"

namespace quorrel {

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// A handler behind the guard. The server admits the request (POST with
// X-Quorrel "1") before it reads the body; the handler checks again.
struct GuardedHandler {
  Handler handler;
};

// Paths in registration order. Every path but "/" matches only itself;
// "/" answers every request that no other row matches. Matching is plain
// text comparison: a path of any length costs one pass, never recursion.
class PathTable {
 public:
  struct Row {
    std::string path;
    Handler handler;
    bool guarded = false;
  };

  void add(std::string path, Handler handler);
  void add(std::string path, GuardedHandler handler);
  // The row for `path`, or nullptr when not even "/" is registered.
  const Row* find(const std::string& path) const;
  const Handler* match(const std::string& path) const;
  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

// Only requests addressed to the agent by its own loopback name get in: a page
// whose host name was rebound to 127.0.0.1 must not read or drive it.
bool hostAllowed(const std::string& host);
bool hostAllowed(const std::string& host, uint16_t port);

// Whether the request may reach a guarded handler: POST with X-Quorrel "1".
bool guardAdmits(const HttpRequest& req);
// The 403 "forbidden" answer of the guard and of the host check.
void refuse(HttpResponse& res);
// Writes `doc` as a response document with status 200.
void writeJSON(HttpResponse& res, const json& doc);

// Legacy form of the guard: the handler sees the request itself.
GuardedHandler guard(std::function<json(const HttpRequest&)> handler);

// Bounds that keep one web page from exhausting the server, from the
// agent's timings unless a test sets them.
struct ServerLimits {
  // A connection on which no complete request header arrives within this
  // time is closed (idle keep-alive and half-sent headers alike), and so is
  // one whose admitted body has not arrived whole within this time after its
  // header. A request being served is never cut: a retest or sign-in may
  // take ~16 s.
  std::chrono::milliseconds headerDeadline = timings().controlHeaderDeadline;
  // Longest silence while a body is arriving.
  unsigned bodyIdleSeconds = static_cast<unsigned>(timings().controlBodyIdle.count());
  // Largest request body admitted; larger ones get 413 unread.
  size_t maxBody = timings().maxRequestBody;
  // Request line and headers together.
  size_t maxHeaderBytes = timings().maxRequestHeader;
  // Connections open at once. Near the limit (from 1/16 of it, at most 32,
  // below), each new connection closes the one that has waited longest for
  // a request header or the rest of its body, so that idle or dribbling
  // connections cannot keep a request out;
  // when every connection is being served, more wait in the listen backlog.
  unsigned maxConnections = timings().maxControlConnections;
};

// One HTTP server on 127.0.0.1. Each connection is served by a thread of its
// own, so a handler may block (network, waits) but must not hold `mu` across
// such work. Not copyable.
class ControlServer {
 public:
  ControlServer();
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Claims 127.0.0.1:`port` (0: any free port) and serves `table` on
  // background threads. false when the port cannot be claimed.
  bool start(PathTable table, uint16_t port, ServerLimits limits = {});
  uint16_t port() const;
  // Stops accepting and releases the port; requests under way finish.
  // Safe to call from a handler.
  void closeListener();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Claims 127.0.0.1:47321 and serves `table` on background threads: "" on
// success, else the page URL for a hand-over to the copy that already runs.
std::string serveUI(PathTable table);

// Stops listening (the update restart hands the port to the new instance).
void closeControlListener();

}  // namespace quorrel
