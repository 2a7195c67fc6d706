#pragma once
// Shortens the agent's waits for one test and puts the real values back when
// it ends, whatever way it ends.
#include "core/timings.h"

namespace quorrel::test {

class TimingsOverride {
 public:
  TimingsOverride() : saved_(timings()) {}
  ~TimingsOverride() { timings() = saved_; }
  TimingsOverride(const TimingsOverride&) = delete;
  TimingsOverride& operator=(const TimingsOverride&) = delete;
  Timings* operator->() { return &timings(); }

 private:
  Timings saved_;
};

}  // namespace quorrel::test
