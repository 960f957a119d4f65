// Coroutines that wait, each on its own executor, for a condition that other
// threads change under a mutex: the building block of the channels and
// watched values shared between the pool's thread and other threads.
//
// A waiter parks on a timer that belongs to its own executor; waking it posts
// the timer's cancellation to that executor, so the timer is only ever
// touched there. The waiting coroutine's executor must run one handler at a
// time (an io_context on one thread, or a strand): a wake-up posted while it
// checks its condition then runs only after it has started waiting.
//
// The list is guarded by the owner's mutex. Posting needs the executor's
// io_context to exist: the list holds the context's owner weakly and posts
// nothing once it is gone (its waiters are gone with it).
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <algorithm>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

namespace vorn::client {

class WakeList {
 public:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
  };

  explicit WakeList(std::weak_ptr<const void> executor_owner) : executor_owner_(std::move(executor_owner)) {}

  // A waiter for the calling coroutine.
  static asio::awaitable<std::shared_ptr<Waiter>> make_waiter() {
    co_return std::make_shared<Waiter>(co_await asio::this_coro::executor);
  }

  // ---- with the owner's mutex held ----
  void add(std::shared_ptr<Waiter> waiter) { waiters_.push_back(std::move(waiter)); }
  void remove(const std::shared_ptr<Waiter>& waiter) { std::erase(waiters_, waiter); }
  bool empty() const { return waiters_.empty(); }
  bool is_first(const std::shared_ptr<Waiter>& waiter) const {
    return !waiters_.empty() && waiters_.front() == waiter;
  }
  void wake_first() const {
    if (!waiters_.empty()) wake(waiters_.front());
  }
  void wake_all() const {
    for (const auto& waiter : waiters_) wake(waiter);
  }

  // Suspends the calling coroutine (the waiter's own) until it is woken.
  // Throws operation_aborted when the coroutine is cancelled; the caller
  // must then take its waiter off the list. Wake-ups may be spurious.
  static asio::awaitable<void> sleep(Waiter& waiter) {
    auto [error] = co_await waiter.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)error;  // a wake-up and a cancellation both abort the timer
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }

 private:
  void wake(const std::shared_ptr<Waiter>& waiter) const {
    auto owner = executor_owner_.lock();
    if (!owner) return;
    // The handler keeps the waiter (and its timer) alive until it has run.
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  }

  std::weak_ptr<const void> executor_owner_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Takes a waiter off its list when the waiting coroutine ends, also when its
// frame is destroyed without being resumed.
template <typename Mutex>
class WaiterRegistration {
 public:
  WaiterRegistration(Mutex& mutex, WakeList& list, std::shared_ptr<WakeList::Waiter> waiter)
      : mutex_(mutex), list_(list), waiter_(std::move(waiter)) {}
  ~WaiterRegistration() {
    std::lock_guard guard(mutex_);
    const bool was_first = list_.is_first(waiter_);
    list_.remove(waiter_);
    // The first waiter may have been woken for an item it leaves behind.
    if (was_first) list_.wake_first();
  }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

 private:
  Mutex& mutex_;
  WakeList& list_;
  std::shared_ptr<WakeList::Waiter> waiter_;
};

}  // namespace vorn::client
