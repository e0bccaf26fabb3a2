// A log line that a flood could repeat without end (accept failing at the open-file limit, a
// stream of refused connections): written at most once a second, each line saying how many
// occurrences it stands for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/thread_annotations.h"

namespace server {

class logLimiter {
 public:
  // prefix is the line's fixed first item; text the occurrence's own. Safe from any task.
  void occurred(const std::string& prefix, const std::string& text) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ++count_;
    prefix_ = prefix;
    text_ = text;
    flushIfDueLocked();
  }
  // Nothing happened, but a count held back may be due now.
  void tick() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    flushIfDueLocked();
  }

 private:
  void flushIfDueLocked() REQUIRES(mu_) {
    auto now = std::chrono::steady_clock::now();
    if (count_ == 0 || (logged_ && now - last_ < std::chrono::seconds(1))) return;
    if (count_ == 1) {
      base::Log(prefix_, text_);
    } else {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
      base::Log(prefix_, text_,
                "(" + std::to_string(count_) + " times in " + std::to_string(ms) + " ms)");
    }
    last_ = now;
    logged_ = true;
    count_ = 0;
  }

  base::Mutex mu_;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_);
  std::string prefix_ GUARDED_BY(mu_), text_ GUARDED_BY(mu_);
  bool logged_ GUARDED_BY(mu_) = false;
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace server
