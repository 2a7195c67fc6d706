#pragma once
// A route: one way from this machine to one exit (through an entry relay or
// direct) with one tunnelling method, plus everything learned about it.
// Identity fields (Via, ViaHost, Exit, Method, Port, ExitCfg) never change
// once published; the other fields change only under `mu`.
#include <memory>
#include <string>

#include "core/json.h"

namespace quorrel {

struct Route {
  std::string Via;
  std::string ViaHost;
  std::string Exit;
  std::string Method;
  bool Backup = false;
  int Port = 0;
  json ExitCfg = json::object();
  bool Reported = false;
  bool ReportWorks = false;
  double ServerLatency = -1;
  double ServerMbps = -1;
  double Ping = -1;
  double Loss = -1;
  double ConfirmedMs = 0;
  double Score = 0;
  std::string Result;
};

using RouteRef = std::shared_ptr<Route>;

}  // namespace quorrel
