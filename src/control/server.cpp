#include "control/server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "control/pages.h"
#include "core/state.h"
#include "v2/legacy.h"
#include "v2/routes.h"

namespace quorrel {

namespace {

// One thread per connection: a fixed pool could be exhausted by idle
// keep-alive connections or by requests that wait for a retest or sign-in.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

httplib::Server& server() {
  static httplib::Server instance;
  return instance;
}

}  // namespace

void PathTable::add(std::string path, Handler handler) {
  rows_.emplace_back(std::move(path), std::move(handler));
}

const Handler* PathTable::match(const std::string& path) const {
  const Handler* fallback = nullptr;
  for (const auto& [rowPath, handler] : rows_) {
    if (rowPath == path) return &handler;
    if (rowPath == "/" && !fallback) fallback = &handler;
  }
  return fallback;
}

bool hostAllowed(const std::string& host) {
  return host == "127.0.0.1:47321" || host == "localhost:47321";
}

bool guardAdmits(const httplib::Request& req) {
  if (req.method != "POST") return false;
  // httplib matches header names regardless of case and keeps values in
  // arrival order, so the first value is the one that counts.
  if (!req.has_header("X-Quorrel")) return false;
  return req.get_header_value("X-Quorrel") == "1";
}

void refuse(httplib::Response& res) {
  res.status = 403;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("forbidden\n", "text/plain; charset=utf-8");
}

void writeJSON(httplib::Response& res, const json& doc) {
  res.status = 200;
  res.body = writeDocument(doc);
}

Handler guard(std::function<json(const httplib::Request&)> handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!guardAdmits(req)) {
      refuse(res);
      return;
    }
    writeJSON(res, handler(req));
  };
}

PathTable buildPathTable() {
  PathTable table;
  table.add("/", mainPageHandler);
  table.add("/old", oldPageHandler);
  v2routes(table);
  legacyRoutes(table);
  return table;
}

std::string serveUI() {
  static const PathTable table = buildPathTable();
  auto& svr = server();
  svr.new_task_queue = [] { return new ThreadPerConnection(); };
  // No time limits: a request may wait for a retest, a connection may idle.
  // (Capped where the library turns seconds into a poll timeout in ms.)
  constexpr time_t aLongTime = 7 * 24 * 3600;
  svr.set_keep_alive_timeout(aLongTime);
  svr.set_keep_alive_max_count(SIZE_MAX);
  svr.set_read_timeout(aLongTime);
  svr.set_write_timeout(aLongTime);
  // Headers and body leave in separate writes; with Nagle's algorithm the
  // body waits for the client's delayed ack, about 40 ms on every answer.
  svr.set_tcp_nodelay(true);
  svr.set_socket_options([](int sock) {
    // The library's default (SO_REUSEPORT) would let a second copy share the
    // port instead of handing over to the first.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req.get_header_value("Host"))) {
      refuse(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The table is consulted from a catch-all route, not from the pre-routing
  // handler: the library reads a request's body only after pre-routing, so
  // an action dispatched there would always see an empty body.
  auto dispatch = [](const httplib::Request& req, httplib::Response& res) {
    if (const Handler* handler = table.match(req.path)) (*handler)(req, res);
  };
  svr.Get(".*", dispatch);
  svr.Post(".*", dispatch);
  svr.Put(".*", dispatch);
  svr.Patch(".*", dispatch);
  svr.Delete(".*", dispatch);
  svr.Options(".*", dispatch);
  if (!svr.bind_to_port("127.0.0.1", controlPort)) return pageURL;
  std::thread([] { server().listen_after_bind(); }).detach();
  return "";
}

void closeControlListener() { server().stop(); }

}  // namespace quorrel
