// The credit for how many WebTransport streams the server may keep open at
// once: it follows the streams in use, up to a ceiling.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace vorn::webtransport {

// Counts the server's open WebTransport streams and adapts the stream credit:
// grows it by 10 when 10 or fewer slots are left (never beyond the ceiling),
// shrinks it by 20 when more than 29 are free. The transport is told each new
// limit under the lock.
class OpenUniStreamTracker {
 public:
  static constexpr uint32_t kInitialLimit = 20;
  static constexpr uint32_t kCeiling = 100;

  using SetLimit = std::function<void(uint32_t)>;
  explicit OpenUniStreamTracker(SetLimit set_limit) : set_limit_(std::move(set_limit)) {}

  void accepted();
  void dropped();
  uint32_t open() const;
  uint32_t limit() const;

 private:
  mutable std::mutex mutex_;
  uint32_t open_ = 0;
  uint32_t limit_ = kInitialLimit;
  SetLimit set_limit_;
};

}  // namespace vorn::webtransport
