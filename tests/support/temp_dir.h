#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
#include <string>

namespace quorrel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// Points HOME at a fresh folder and sets `dataDir` (created 0700) and
// `exeDir` as the agent's start-up would; resets the shared state.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& home() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string oldHome_;
  bool hadHome_ = false;
};

// The permission bits of the file or folder at `path`, not following a link
// (0 when nothing is there).
unsigned modeOf(const std::string& path);

// Writes a whole file, creating nothing else; returns false on failure.
bool writeTextFile(const std::string& path, const std::string& text, unsigned mode = 0644);

}  // namespace quorrel::test
