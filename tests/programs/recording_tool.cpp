// Stand-in for the network settings tool and the app opener. Appends one JSON
// line per call to $QUORREL_TEST_RECORD: {"args": [...], "privileged": bool}
// ("privileged" when run from the script-runner stand-in). Answers
// "-listallnetworkservices" with the file $QUORREL_TEST_SERVICES (fails
// without it) and fails a direct call whose first argument equals
// $QUORREL_TEST_FAIL_DIRECT.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files.h"
#include "core/json.h"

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
  return 0;
}
