#include "control/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/state.h"
#include "core/text.h"
#include "platform/platform.h"

namespace quorrel {

void PathTable::add(std::string path, Handler handler) {
  rows_.push_back(Row{std::move(path), std::move(handler), false});
}

void PathTable::add(std::string path, GuardedHandler handler) {
  rows_.push_back(Row{std::move(path), std::move(handler.handler), true});
}

const PathTable::Row* PathTable::find(const std::string& path) const {
  const Row* fallback = nullptr;
  for (const auto& row : rows_) {
    if (row.path == path) return &row;
    if (row.path == "/" && !fallback) fallback = &row;
  }
  return fallback;
}

const Handler* PathTable::match(const std::string& path) const {
  const Row* row = find(path);
  return row ? &row->handler : nullptr;
}

bool hostAllowed(const std::string& host, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool hostAllowed(const std::string& host) { return hostAllowed(host, controlPort); }

bool guardAdmits(const HttpRequest& req) {
  if (req.method != "POST") return false;
  if (!req.hasHeader("X-Quorrel")) return false;
  return req.header("X-Quorrel") == "1";
}

void refuse(HttpResponse& res) {
  res.status = 403;
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setContent("forbidden\n", "text/plain; charset=utf-8");
}

void writeJSON(HttpResponse& res, const json& doc) {
  res.status = 200;
  res.setContent(writeDocument(doc), "application/json");
}

GuardedHandler guard(std::function<json(const HttpRequest&)> handler) {
  return {[handler = std::move(handler)](const HttpRequest& req, HttpResponse& res) {
    if (!guardAdmits(req)) {
      refuse(res);
      return;
    }
    writeJSON(res, handler(req));
  }};
}

namespace {

using Clock = std::chrono::steady_clock;

// What the frame knows of one connection: its socket, and since when it has
// been waiting for a request header (unset while a request is served).
struct ConnectionWatch {
  int fd = -1;
  bool waiting = true;
  Clock::time_point waitingSince = Clock::now();
  // The other end is a process of another user of this machine: it gets
  // nothing but a refusal. Decided once, when the connection arrives.
  bool otherUser = false;
};

// A request admitted with a body still to arrive.
struct PendingRequest {
  const PathTable::Row* row = nullptr;
  HttpRequest req;
};

void setPlain(HttpResponse& res, int status, const char* text) {
  res.status = status;
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setContent(text, "text/plain; charset=utf-8");
}

// Whether the request announces a body: HTTP/1.1 allows one only through
// Content-Length or Transfer-Encoding.
bool declaresBody(const HttpRequest& req, uint64_t& length, bool& chunked) {
  chunked = req.hasHeader("Transfer-Encoding");
  length = 0;
  if (req.hasHeader("Content-Length")) {
    std::string value = req.header("Content-Length");
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The library has already refused a malformed length; treat anything
    // unreadable as too large rather than as no body.
    if (ec != std::errc() || end != value.data() + value.size()) length = UINT64_MAX;
  }
  return chunked || length > 0;
}

// The one framing by coding this server reads: a single Transfer-Encoding
// header that says "chunked" and nothing more.
bool onlyChunked(const HttpRequest& req) {
  return req.headerCount("Transfer-Encoding") == 1 &&
         asciiLowered(req.header("Transfer-Encoding")) == "chunked";
}

}  // namespace

struct ControlServer::Impl {
  PathTable table;
  ServerLimits limits;
  // Read by connection threads (the Host check) from the first request on,
  // and by closeListener from any thread: both may run before start()
  // returns.
  std::atomic<uint16_t> port{0};
  std::atomic<MHD_Daemon*> daemon{nullptr};
  std::atomic<bool> listening{false};

  // Server-private bookkeeping; never held with `mu` or across I/O.
  std::mutex watchMu;
  std::condition_variable watchWake;
  std::unordered_set<ConnectionWatch*> connections;
  bool stopping = false;
  // Whether the watchdog sleeps with no deadline to keep: then a connection
  // that starts waiting for a header must wake it. Any other new deadline
  // comes after the one it sleeps for.
  bool watchdogIdle = false;
  std::thread watchdog;

  ~Impl() {
    {
      std::lock_guard lock(watchMu);
      stopping = true;
    }
    watchWake.notify_all();
    if (watchdog.joinable()) watchdog.join();
    if (daemon) MHD_stop_daemon(daemon);
  }

  static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* watch = new ConnectionWatch;
      if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        watch->fd = info->connect_fd;
      // The guard header is public: any local process can send it. Only the
      // user the agent runs as may drive the agent or read its state.
      watch->otherUser = watch->fd < 0 || !platform::peerIsOwnUser(watch->fd);
      *socketContext = watch;
      std::lock_guard lock(self->watchMu);
      self->connections.insert(watch);
      self->deadlineAdded();
      // A full server stops accepting, and a request queued in the backlog
      // behind idle connections would wait out their header deadlines: any
      // page can open a few thousand connections and send nothing, and the
      // agent's own page would go unanswered. The newest connection makes
      // room by closing the one that has waited longest for a header.
      if (self->connections.size() >= self->roomFrom()) self->closeLongestWaiting(watch);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* watch = static_cast<ConnectionWatch*>(*socketContext);
      if (!watch) return;
      {
        std::lock_guard lock(self->watchMu);
        self->connections.erase(watch);
      }
      delete watch;
      *socketContext = nullptr;
    }
  }

  // Room is made a few places below the limit: a connection that the
  // library accepts while it is at the limit is reset at once (with the
  // page's request unread), so the listener must keep accepting while the
  // closed connections' threads wind down.
  size_t roomFrom() const {
    return limits.maxConnections - std::min(limits.maxConnections / 16, 32u);
  }

  // Call with watchMu held. A connection being served is never closed; with
  // none waiting, new connections stay in the backlog until one ends.
  void closeLongestWaiting(const ConnectionWatch* newcomer) {
    ConnectionWatch* longest = nullptr;
    for (ConnectionWatch* watch : connections) {
      if (watch == newcomer || !watch->waiting || watch->fd < 0) continue;
      if (!longest || watch->waitingSince < longest->waitingSince) longest = watch;
    }
    if (!longest) return;
    // As in watchHeaders: the connection's own thread wakes and ends it.
    ::shutdown(longest->fd, SHUT_RDWR);
    longest->waiting = false;
  }

  bool fromOtherUser(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return true;
    std::lock_guard lock(watchMu);
    return static_cast<ConnectionWatch*>(info->socket_context)->otherUser;
  }

  void setWaiting(MHD_Connection* connection, bool waiting) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return;
    auto* watch = static_cast<ConnectionWatch*>(info->socket_context);
    std::lock_guard lock(watchMu);
    watch->waiting = waiting;
    watch->waitingSince = Clock::now();
    if (waiting) deadlineAdded();
  }

  // Call with watchMu held.
  void deadlineAdded() {
    if (!watchdogIdle) return;
    watchdogIdle = false;
    watchWake.notify_one();
  }

  static void onCompleted(void* cls, MHD_Connection* connection, void** requestContext,
                          MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<PendingRequest*>(*requestContext);
    *requestContext = nullptr;
    self->setWaiting(connection, true);
  }

  // Closes connections that sent no complete header in time. Shutting the
  // socket down wakes the connection's thread, which then ends it cleanly.
  // It sleeps until the earliest deadline, and with none (no connection
  // waiting for a header) until a connection starts waiting: an idle agent
  // has no timer here.
  void watchHeaders() {
    std::unique_lock lock(watchMu);
    while (!stopping) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> earliest;
      for (ConnectionWatch* watch : connections) {
        if (!watch->waiting || watch->fd < 0) continue;
        const auto deadline = watch->waitingSince + limits.headerDeadline;
        if (deadline <= now) {
          ::shutdown(watch->fd, SHUT_RDWR);
          watch->waiting = false;
        } else if (!earliest || deadline < *earliest) {
          earliest = deadline;
        }
      }
      watchdogIdle = !earliest;
      if (earliest) {
        watchWake.wait_until(lock, *earliest);
      } else {
        watchWake.wait(lock);
      }
    }
  }

  static MHD_Result queue(MHD_Connection* connection, const HttpResponse& res, bool close) {
    MHD_Response* response = MHD_create_response_from_buffer(
        res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    for (const auto& [name, value] : res.headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
    // Every answer is about this moment and this agent: no cache keeps one,
    // and no browser reads one as anything but its stated type.
    if (!res.hasHeader("Cache-Control"))
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (!res.hasHeader("X-Content-Type-Options"))
      MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<HeaderList*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
  }

  MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* method,
                       const char* upload, size_t* uploadSize, void** requestContext) {
    auto* pending = static_cast<PendingRequest*>(*requestContext);
    if (!pending) return onHeader(connection, url, method, requestContext);
    if (*uploadSize > 0) {
      // Only a chunked body can outgrow its admission; the connection is
      // dropped, as no answer can be queued in the middle of a body.
      if (pending->req.body.size() + *uploadSize > limits.maxBody) return MHD_NO;
      pending->req.body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    setWaiting(connection, false);
    HttpResponse res;
    pending->row->handler(pending->req, res);
    return queue(connection, res, res.status >= 400);
  }

  MHD_Result onHeader(MHD_Connection* connection, const char* url, const char* method,
                      void** requestContext) {
    setWaiting(connection, false);
    HttpRequest req;
    req.method = method ? method : "";
    req.path = url ? url : "";
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &req.headers);

    uint64_t length = 0;
    bool chunked = false;
    bool hasBody = declaresBody(req, length, chunked);
    HttpResponse res;

    if (fromOtherUser(connection)) {
      refuse(res);
      return queue(connection, res, true);
    }

    // A second Host header could name another site to a proxy or a cache on
    // the way; only one, and only ours, is let in.
    if (req.headerCount("Host") != 1 || !hostAllowed(req.header("Host"), port)) {
      refuse(res);
      return queue(connection, res, true);
    }
    // Two lengths, a length beside a chunked body, or codings that a proxy
    // on the way could read as another framing (repeated, combined, anything
    // but one "chunked") let it and this server find different ends of the
    // request: refused, closed.
    if (req.headerCount("Content-Length") > 1 ||
        (req.hasHeader("Content-Length") && req.hasHeader("Transfer-Encoding")) ||
        (chunked && !onlyChunked(req))) {
      setPlain(res, 400, "bad request\n");
      return queue(connection, res, true);
    }
    if (req.method != "GET" && req.method != "POST") {
      setPlain(res, 405, "method not allowed\n");
      res.setHeader("Allow", "GET, POST");
      return queue(connection, res, true);
    }
    const PathTable::Row* row = table.find(req.path);
    if (!row) {
      setPlain(res, 404, "not found\n");
      return queue(connection, res, true);
    }
    if (row->guarded && !guardAdmits(req)) {
      refuse(res);
      return queue(connection, res, true);
    }
    if (row->guarded && hasBody) {
      if (!chunked && length > limits.maxBody) {
        setPlain(res, 413, "request body too large\n");
        return queue(connection, res, true);
      }
      auto* admitted = new PendingRequest{row, std::move(req)};
      if (!chunked) admitted->req.body.reserve(static_cast<size_t>(length));
      *requestContext = admitted;
      // The body counts as part of the request the connection still owes:
      // at loopback speed it takes microseconds, so it gets the header's
      // deadline again, and a full server reclaims a connection that
      // dribbles it as one that is idle.
      setWaiting(connection, true);
      return MHD_YES;
    }
    if (!hasBody) {
      // Answered in the library's next call for the request: an answer
      // queued in its first call counts as an early one, and its connection
      // is never kept alive, so every poll of the page would open a new
      // connection (and the server a new thread).
      *requestContext = new PendingRequest{row, std::move(req)};
      return MHD_YES;
    }
    // Pages and state documents read no body; one that was sent anyway is
    // left unread, so the connection must not carry another request.
    row->handler(req, res);
    return queue(connection, res, true);
  }

  static MHD_Result dispatch(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload,
                             size_t* uploadSize, void** requestContext) {
    return static_cast<Impl*>(cls)->onRequest(connection, url, method, upload, uploadSize,
                                              requestContext);
  }
};

ControlServer::ControlServer() : impl_(std::make_unique<Impl>()) {}
ControlServer::~ControlServer() = default;

bool ControlServer::start(PathTable table, uint16_t port, ServerLimits limits) {
  Impl& s = *impl_;
  if (s.daemon) return false;
  s.table = std::move(table);
  s.limits = limits;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel trims the backlog to its own maximum, so asking for more
  // than any system allows gets exactly that maximum.
  constexpr unsigned largestBacklog = 65535;
  // Known before the first request can arrive; an ephemeral port (tests)
  // is filled in below, before any caller can know where to connect.
  s.port = port;
  s.listening = true;
  // Default address reuse (SO_REUSEADDR, never SO_REUSEPORT): a second copy
  // of the agent must fail to bind and hand over, not share the port.
  s.daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC, port, nullptr,
      nullptr, &Impl::dispatch, &s,                                           //
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),           //
      MHD_OPTION_CONNECTION_LIMIT, limits.maxConnections,                     //
      MHD_OPTION_CONNECTION_TIMEOUT, limits.bodyIdleSeconds,                  //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.maxHeaderBytes,              //
      MHD_OPTION_LISTEN_BACKLOG_SIZE, largestBacklog,                         //
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &s,                  //
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &s,                    //
      MHD_OPTION_END);
  if (!s.daemon) {
    s.listening = false;
    s.port = 0;
    return false;
  }
  if (port == 0) {
    if (const auto* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT))
      s.port = info->port;
  }
  try {
    s.watchdog = std::thread([&s] { s.watchHeaders(); });
  } catch (const std::system_error&) {
    // Unwatched, a silent connection would hold its slot for ever.
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
    s.listening = false;
    s.port = 0;
    return false;
  }
  return true;
}

uint16_t ControlServer::port() const { return impl_->port; }

void ControlServer::closeListener() {
  Impl& s = *impl_;
  MHD_Daemon* daemon = s.daemon;
  if (!daemon || !s.listening.exchange(false)) return;
  MHD_socket listener = MHD_quiesce_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
}

namespace {

ControlServer& agentServer() {
  // Never destroyed: connection threads may still run at exit.
  static ControlServer* instance = new ControlServer;
  return *instance;
}

}  // namespace

std::string serveUI(PathTable table) {
  if (!agentServer().start(std::move(table), controlPort)) return pageURL;
  return "";
}

void closeControlListener() { agentServer().closeListener(); }

}  // namespace quorrel
