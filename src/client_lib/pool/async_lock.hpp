// A lock for coroutines on one single-threaded executor: holders wait for it
// without blocking the thread. Not thread-safe; use it from its executor.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include "transport/quic/event.hpp"

namespace vorn::client {

class AsyncLock {
 public:
  explicit AsyncLock(const asio::any_io_executor& executor) : released_(executor) {}

  // Waits until the lock is free and takes it; false when the waiting
  // coroutine was cancelled (the lock is then not held).
  asio::awaitable<bool> lock() {
    while (held_) {
      const bool woke = co_await released_.wait();
      if (!woke) co_return false;
    }
    held_ = true;
    co_return true;
  }
  void unlock() {
    held_ = false;
    released_.notify();
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
  quic::Event released_;
};

}  // namespace vorn::client
