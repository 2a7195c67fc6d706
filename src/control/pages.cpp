#include "control/pages.h"

#include "core/embedded.h"

namespace quorrel {

void mainPageHandler(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(embedded::mainPage), "text/html; charset=utf-8");
}

void oldPageHandler(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content(std::string(embedded::oldPage), "text/html; charset=utf-8");
}

}  // namespace quorrel
