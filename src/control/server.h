#pragma once
// The control server frame: the loopback listener, the path table, the two
// page handlers and the admission rule for state-changing requests.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "core/json.h"

namespace quorrel {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Paths in registration order. Every path but "/" matches only itself;
// "/" answers every request that no other row matches.
class PathTable {
 public:
  void add(std::string path, Handler handler);
  // The handler for `path`, or nullptr when not even "/" is registered.
  const Handler* match(const std::string& path) const;
  const std::vector<std::pair<std::string, Handler>>& rows() const { return rows_; }

 private:
  std::vector<std::pair<std::string, Handler>> rows_;
};

// Only requests addressed to the agent by its own loopback name get in: a page
// whose host name was rebound to 127.0.0.1 must not read or drive it.
bool hostAllowed(const std::string& host);

// Whether the request may reach a guarded handler: POST with X-Quorrel "1".
bool guardAdmits(const httplib::Request& req);
// The 403 "forbidden" answer of the guard and of the host check.
void refuse(httplib::Response& res);
// Writes `doc` as a response document with status 200.
void writeJSON(httplib::Response& res, const json& doc);

// Legacy form of the guard: the handler sees the request itself.
Handler guard(std::function<json(const httplib::Request&)> handler);

// The whole path table, as the server registers it.
PathTable buildPathTable();

// Claims 127.0.0.1:47321 and serves on a background task: "" on success,
// else the page URL for a hand-over to the copy that already runs.
std::string serveUI();

// Stops listening (the update restart hands the port to the new instance).
void closeControlListener();

}  // namespace quorrel
