// A gate that a consumer closes while it has fallen behind, so that the
// producer stops reading its source (and QUIC flow control holds the sender
// back) until the consumer catches up. Closed and opened from any thread;
// producers look at it or await its opening on the pool's executor.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "client_lib/wake_list.hpp"

namespace vorn::client {

class FlowGate {
 public:
  // Producers wait on executors of an io_context that `executor_owner`
  // keeps alive.
  explicit FlowGate(std::weak_ptr<const void> executor_owner) : waiters_(std::move(executor_owner)) {}

  bool held() const { return held_.load(std::memory_order_acquire); }

  void set_held(bool held) {
    std::lock_guard guard(lock_);
    if (held_.exchange(held, std::memory_order_acq_rel) == held || held) return;
    waiters_.wake_all();
    if (open_hook_) open_hook_();
  }

  // Called (on the thread that opens the gate, under the gate's lock) each
  // time the gate opens; it must only post. Replaces the previous hook.
  void set_open_hook(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    open_hook_ = std::move(hook);
  }

  // Waits until the gate is open. Cancelling throws operation_aborted.
  asio::awaitable<void> wait_open() {
    if (!held()) co_return;
    auto waiter = co_await WakeList::make_waiter();
    {
      std::lock_guard guard(lock_);
      if (!held()) co_return;
      waiters_.add(waiter);
    }
    WaiterRegistration registration(lock_, waiters_, waiter);
    while (held()) co_await WakeList::sleep(*waiter);
  }

 private:
  std::mutex lock_;
  std::atomic<bool> held_{false};
  WakeList waiters_;
  std::function<void()> open_hook_;
};

}  // namespace vorn::client
