/*
 * Counts accepted and dropped streams under one mutex, stepping the limit up or down and passing
 * each new value to the callback.
 */
#include "transport/webtransport/uni_streams.hpp"

#include <algorithm>

namespace vorn::webtransport {

void OpenUniStreamTracker::accepted() {
  std::lock_guard lock(mutex_);
  ++open_;
  // The min stops the subtraction wrapping once open exceeds limit; for example, limit 20 with 10
  // open raises the limit to 30.
  if ((limit_ - std::min(open_, limit_) <= 10) && limit_ < kCeiling) {
    limit_ = std::min(limit_ + 10, kCeiling);
    if (set_limit_) set_limit_(limit_);
  }
}

void OpenUniStreamTracker::dropped() {
  std::lock_guard lock(mutex_);
  if (open_ == 0) return;
  --open_;
  if (limit_ > open_ && limit_ - open_ > 29) {
    limit_ -= 20;
    if (set_limit_) set_limit_(limit_);
  }
}

uint32_t OpenUniStreamTracker::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

uint32_t OpenUniStreamTracker::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

}  // namespace vorn::webtransport
