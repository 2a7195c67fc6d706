#pragma once
#include "control/server.h"

namespace quorrel {
void mainPageHandler(const httplib::Request& req, httplib::Response& res);
void oldPageHandler(const httplib::Request& req, httplib::Response& res);
}  // namespace quorrel
