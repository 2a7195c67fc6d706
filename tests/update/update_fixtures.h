#pragma once
// Update archives built with libzip, and a temporary application bundle whose
// executable (the update runner, tests/programs/update_runner) sits two
// folders below it, as the agent does in Contents/MacOS.
#include <cstdint>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace quorrel::test {

struct ZipEntry {
  std::string name;
  std::string content;  // ignored for folders (names ending in "/")
};

inline bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  for (const auto& entry : entries) {
    if (!entry.name.empty() && entry.name.back() == '/') {
      if (zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return false;
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    if (!source) return false;
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    // Stored, so a test can damage an entry's bytes in place.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  return zip_close(archive) == 0;
}

inline bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Ended, or a zombie waiting for a parent that is gone.
inline bool processGone(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

inline std::string program(const std::string& name) {
  return std::string(QUORREL_TEST_PROGRAM_DIR) + "/" + name;
}

// The least an archive needs to install: an Info.plist and the launcher and
// agent as programs of this system's kind.
inline std::vector<ZipEntry> workingRelease(const std::string& infoPlist) {
  const std::string program = readFile(test::program("fake_xray_stays_up"), SIZE_MAX).value_or("");
  return {{"Quorrel.app/Contents/Info.plist", infoPlist},
          {"Quorrel.app/Contents/MacOS/Quorrel", program},
          {"Quorrel.app/Contents/Resources/quorrel-" + platform::archName(), program}};
}

// root/Apps/<name>/Contents/{Info.plist, MacOS/Quorrel, Resources/old.txt}.
class TempBundle {
 public:
  explicit TempBundle(const std::string& name = "Quorrel.app") {
    apps_ = root_ / "Apps";
    path_ = apps_ + "/" + name;
    data_ = root_ / "data";
    std::filesystem::create_directories(path_ + "/Contents/MacOS");
    std::filesystem::create_directories(path_ + "/Contents/Resources");
    std::filesystem::create_directories(data_);
    writeTextFile(path_ + "/Contents/Info.plist", "old build");
    writeTextFile(path_ + "/Contents/Resources/old.txt", "old resource");
    std::filesystem::copy_file(program("update_runner"), executable());
    ::chmod(executable().c_str(), 0755);
    setenv("QUORREL_TEST_RECORD", opened().c_str(), 1);
  }
  ~TempBundle() {
    unsetenv("QUORREL_TEST_RECORD");
    for (int pid : children_) ::kill(pid, SIGKILL);  // only ever one still alive by mistake
  }
  const std::string& path() const { return path_; }
  const std::string& apps() const { return apps_; }
  const std::string& data() const { return data_; }
  std::string executable() const { return path_ + "/Contents/MacOS/Quorrel"; }
  std::string archive() const { return root_ / "update.zip"; }
  // What the stand-in opener was called with, one JSON line per call.
  std::string opened() const { return root_ / "opened"; }

  struct Outcome {
    int status = -1;
    json log = json::array();
    std::string pending;
    int child = 0;  // pid of the stand-in proxy core, when one was asked for
  };
  // Runs the update runner from inside the bundle; with `launcher`, through
  // that command (its program and first arguments), which gets the runner's
  // path and arguments after its own.
  Outcome run(const std::string& action, std::vector<std::string> extra = {},
              std::vector<std::string> launcher = {}) {
    std::vector<std::string> args = {action, data_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--open=" + program("recording_tool"));
    if (!launcher.empty()) {
      args.insert(args.begin(), executable());
      args.insert(args.begin(), launcher.begin() + 1, launcher.end());
    }
    auto result = runCommand(launcher.empty() ? executable() : launcher.front(), args);
    Outcome out;
    out.status = result.status;
    size_t start = 0;
    while (start < result.output.size()) {
      size_t end = result.output.find('\n', start);
      if (end == std::string::npos) end = result.output.size();
      if (auto doc = parseObject(result.output.substr(start, end - start))) {
        if (doc->contains("child")) {
          out.child = (*doc)["child"].get<int>();
          children_.push_back(out.child);
        }
        if (doc->contains("log")) out.log = (*doc)["log"];
        if (doc->contains("pending")) out.pending = (*doc)["pending"].get<std::string>();
      }
      start = end + 1;
    }
    return out;
  }

 private:
  TempDir root_;
  std::string apps_, path_, data_;
  std::vector<int> children_;
};

}  // namespace quorrel::test
