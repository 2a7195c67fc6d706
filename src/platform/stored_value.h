#pragma once
// A value made from one stored file and kept until the file changes, so that
// what is asked for on every poll (the server list, a setting) costs a look
// at the file's stamp instead of a read and a parse.
#include <mutex>
#include <optional>
#include <string>

#include "core/files.h"
#include "platform/platform.h"

namespace quorrel {

template <class T>
class StoredValue {
 public:
  // Makes the value from the file's whole text (nullopt: missing, not a
  // regular file, too large or unreadable).
  using Maker = T (*)(const std::optional<std::string>& text);
  explicit StoredValue(Maker make) : make_(make) {}
  StoredValue(const StoredValue&) = delete;
  StoredValue& operator=(const StoredValue&) = delete;

  // The value for the file at `path` as it is now. The file is read again
  // only when its stamp differs from the last read's, the agent has written
  // a file since, or `path` is another. Blocks only for such a read; not
  // under `mu` (its own lock is never held across the read).
  T get(const std::string& path) {
    const uint64_t writes = filesWritten();
    const platform::FileStamp stamp = platform::fileStamp(path);
    {
      std::lock_guard guard(lock_);
      if (known_ && writes == writes_ && stamp == stamp_ && path == path_) return value_;
    }
    T value = make_(stamp.exists ? readFile(path) : std::nullopt);
    std::lock_guard guard(lock_);
    known_ = true;
    writes_ = writes;
    stamp_ = stamp;
    path_ = path;
    value_ = value;
    return value;
  }

 private:
  const Maker make_;
  std::mutex lock_;
  bool known_ = false;
  uint64_t writes_ = 0;
  platform::FileStamp stamp_;
  std::string path_;
  T value_{};
};

}  // namespace quorrel
