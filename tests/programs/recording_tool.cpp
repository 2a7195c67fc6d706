// Stand-in for the network settings tool and the app opener. Appends one JSON
// line per call to $QUORREL_TEST_RECORD: {"args": [...], "privileged": bool}
// ("privileged" when run from the script-runner stand-in). Answers
// "-listallnetworkservices" with the file $QUORREL_TEST_SERVICES (fails
// without it) and fails a direct call whose first argument equals
// $QUORREL_TEST_FAIL_DIRECT. With $QUORREL_TEST_PROXYSTATE it also keeps
// each service's proxies in that JSON file, as the real tool keeps them in
// the system settings, and answers the "-get..." queries from it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files.h"
#include "core/json.h"

namespace {

using quorrel::json;

// {"<service>": {"web": {"on", "server", "port"}, "secure_web": ...,
//                "socks": ..., "bypass": [...]}}
int proxyState(const std::string& file, int argc, char** argv) {
  json state = quorrel::parseObject(quorrel::readFile(file).value_or("{}")).value_or(json::object());
  const std::string command = argv[1];
  if (argc < 3) return 1;
  const std::string service = argv[2];
  json& entry = state[service];
  static const std::pair<const char*, const char*> kinds[] = {
      {"webproxy", "web"}, {"securewebproxy", "secure_web"}, {"socksfirewallproxy", "socks"}};
  for (const auto& [word, key] : kinds) {
    json& p = entry[key];
    if (!p.is_object()) p = json::object();
    if (command == std::string("-get") + word) {
      std::string out = std::string("Enabled: ") + (p.value("on", false) ? "Yes" : "No") +
                        "\nServer: " + p.value("server", "") +
                        "\nPort: " + std::to_string(p.value("port", 0)) +
                        "\nAuthenticated Proxy Enabled: 0\n";
      (void)!::write(1, out.data(), out.size());
      return 0;
    }
    if (command == std::string("-set") + word && argc >= 5) {
      p = json{{"on", true}, {"server", argv[3]}, {"port", std::atoi(argv[4])}};
    } else if (command == std::string("-set") + word + "state" && argc >= 4) {
      p["on"] = std::string(argv[3]) == "on";
    }
  }
  if (!entry["bypass"].is_array()) entry["bypass"] = json::array();
  if (command == "-getproxybypassdomains") {
    std::string out;
    for (const auto& d : entry["bypass"]) out += d.get<std::string>() + "\n";
    if (out.empty()) out = "There aren't any bypass domains set on " + service + ".\n";
    (void)!::write(1, out.data(), out.size());
    return 0;
  }
  if (command == "-setproxybypassdomains") {
    json list = json::array();
    for (int i = 3; i < argc; ++i)
      if (std::string(argv[i]) != "Empty") list.push_back(argv[i]);
    entry["bypass"] = list;
  }
  return quorrel::writeFileAtomic(file, state.dump(), 0600) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using quorrel::json;
  const bool privileged = std::getenv("QUORREL_TEST_PRIVILEGED") != nullptr;
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  if (const char* record = std::getenv("QUORREL_TEST_RECORD")) {
    std::string line = json{{"args", args}, {"privileged", privileged}}.dump() + "\n";
    int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (argc > 1 && std::strcmp(argv[1], "-listallnetworkservices") == 0) {
    const char* services = std::getenv("QUORREL_TEST_SERVICES");
    auto listing = services ? quorrel::readFile(services) : std::nullopt;
    if (!listing) return 1;
    (void)!::write(1, listing->data(), listing->size());
    return 0;
  }
  const char* failOn = std::getenv("QUORREL_TEST_FAIL_DIRECT");
  if (!privileged && failOn && argc > 1 && std::strcmp(argv[1], failOn) == 0) return 1;
  if (const char* state = std::getenv("QUORREL_TEST_PROXYSTATE"); state && argc > 1)
    return proxyState(state, argc, argv);
  return 0;
}
