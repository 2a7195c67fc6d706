/*
 * Fills each page's answer with status, shared protective headers and HTML body.
 */
#include "control/pages.h"

#include "core/embedded.h"

namespace quorrel {

namespace {

void setPageHeaders(HttpResponse& res) {
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Content-Security-Policy", pageSecurityPolicy);
  res.setHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace

void mainPageHandler(const HttpRequest&, HttpResponse& res) {
  res.status = 200;
  // Set before the server queues the answer, which adds its own Cache-Control only where none is
  // present, as for the old page.
  res.setHeader("Cache-Control", "no-store");
  setPageHeaders(res);
  res.setContent(std::string(embedded::mainPage), "text/html; charset=utf-8");
}

void oldPageHandler(const HttpRequest&, HttpResponse& res) {
  res.status = 200;
  setPageHeaders(res);
  res.setContent(std::string(embedded::oldPage), "text/html; charset=utf-8");
}

}  // namespace quorrel
