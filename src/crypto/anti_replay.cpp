#include "crypto/anti_replay.hpp"

#include <algorithm>

namespace vorn::crypto {

ReplayWindow::ReplayWindow(size_t slots) : slots_(std::min(slots, kMaxSlots)) {}

void ReplayWindow::advance_head() {
  marks_[head_] = 0;
  ++base_;
  if (++head_ == slots_) head_ = 0;
}

bool ReplayWindow::reject(uint32_t counter) {
  const uint64_t c = counter;
  if (c < base_) return true;
  uint64_t i = c - base_;
  const uint64_t n = slots_;
  if (i >= n) {
    if (i >= 2 * n) {
      // Too far ahead to slide: start over just above it (it is not marked).
      resume_after(counter);
      return false;
    }
    // Slide: the counters that fall out of the window are given up.
    while (i > n - 1) {
      advance_head();
      --i;
    }
  }
  // i < n and head < n, so one subtraction wraps the ring (no division on
  // the per-packet path).
  size_t at = head_ + static_cast<size_t>(i);
  if (at >= slots_) at -= slots_;
  uint8_t& slot = marks_[at];
  if (slot != 0) return true;
  slot = 1;
  while (marks_[head_] != 0) advance_head();
  return false;
}

uint32_t ReplayWindow::highest() const {
  // Every accepted counter at or above the base is marked; the one just
  // below the base was accepted too (the base only passes marked slots, a
  // reset or a resume), except after a slide, which always leaves a mark.
  for (size_t i = slots_; i-- > 0;) {
    size_t at = head_ + i;
    if (at >= slots_) at -= slots_;
    if (marks_[at] != 0) return static_cast<uint32_t>(base_ + i);
  }
  return static_cast<uint32_t>(base_ - 1);
}

void ReplayWindow::resume_after(uint32_t highest) {
  base_ = uint64_t{highest} + 1;
  head_ = 0;
  marks_.fill(0);
}

}  // namespace vorn::crypto
