// An unbounded multi-producer, single-consumer queue between any threads and
// one coroutine on an asio executor. Senders push without blocking; the
// receiver awaits readiness on the executor and takes items without waiting.
//
// The channel closes for senders once the receiver is gone (later pushes are
// discarded) and reports "closed" to the receiver once every sender is gone
// and the queue is empty.
//
// Waking the receiver posts to its executor. The executor belongs to an
// io_context whose owner the channel holds weakly: once that owner is gone
// the io_context may be too, and nothing is posted (the receiver, a task of
// that io_context, is gone with it).
#pragma once

#include "common/quic/asio.hpp"  // before any other asio user

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace vorn::client {

template <typename T>
class UnboundedChannel {
  struct State {
    State(asio::any_io_executor ex, std::weak_ptr<const void> owner)
        : executor(std::move(ex)), executor_owner(std::move(owner)) {}

    std::mutex lock;
    std::deque<T> items;
    size_t senders = 1;
    bool receiver_alive = true;
    bool wake_posted = false;
    // The receiver's wait; touched on the executor only.
    asio::steady_timer* waiting = nullptr;
    const asio::any_io_executor executor;
    const std::weak_ptr<const void> executor_owner;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      std::lock_guard guard(state_->lock);
      ++state_->senders;
    }
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&&) = delete;
    ~Sender() {
      std::unique_lock guard(state_->lock);
      if (--state_->senders == 0) wake(guard);
    }

    // Queues `item`; false when the receiver is gone (the item is dropped).
    bool push(T item) const {
      std::unique_lock guard(state_->lock);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      wake(guard);
      return true;
    }

    // Whether the receiver is gone.
    bool is_closed() const {
      std::lock_guard guard(state_->lock);
      return !state_->receiver_alive;
    }

   private:
    friend class UnboundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Called with the lock held; releases it before posting.
    void wake(std::unique_lock<std::mutex>& guard) const {
      if (!state_->receiver_alive || state_->wake_posted) return;
      state_->wake_posted = true;
      guard.unlock();
      auto owner = state_->executor_owner.lock();
      if (!owner) return;
      asio::post(state_->executor, [weak = std::weak_ptr<State>(state_)] {
        auto state = weak.lock();
        if (!state) return;
        asio::steady_timer* timer = nullptr;
        {
          std::lock_guard inner(state->lock);
          state->wake_posted = false;
          timer = state->waiting;
        }
        if (timer != nullptr) timer->cancel();
      });
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard guard(state_->lock);
      state_->receiver_alive = false;
      state_->items.clear();
      state_->waiting = nullptr;
    }

    // Waits on the executor until an item is queued or the channel is
    // closed. Takes nothing, so a cancelled wait loses nothing; cancelling
    // it throws operation_aborted.
    asio::awaitable<void> wait() {
      asio::steady_timer timer(state_->executor, asio::steady_timer::time_point::max());
      for (;;) {
        {
          std::lock_guard guard(state_->lock);
          if (!state_->items.empty() || state_->senders == 0) {
            state_->waiting = nullptr;
            co_return;
          }
          state_->waiting = &timer;
        }
        // Ends early when a sender cancels the timer; a cancellation of
        // this coroutine throws out of the next wait.
        auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)error;
        {
          std::lock_guard guard(state_->lock);
          state_->waiting = nullptr;
        }
        // A wake-up and a cancellation both abort the timer; only the
        // latter ends the wait without anything to take.
        asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
          throw std::system_error(asio::error::operation_aborted);
        }
      }
    }

    // The next item, or nothing when none is queued.
    std::optional<T> try_receive() {
      std::lock_guard guard(state_->lock);
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }

    // Whether `wait` would end at once: an item is queued or the channel is
    // closed.
    bool is_ready() const {
      std::lock_guard guard(state_->lock);
      return !state_->items.empty() || state_->senders == 0;
    }

    // Closes the channel for senders now: later pushes are discarded.
    void close() {
      std::lock_guard guard(state_->lock);
      state_->receiver_alive = false;
      state_->items.clear();
    }

    // True once every sender is gone and nothing is left to take.
    bool is_closed() const {
      std::lock_guard guard(state_->lock);
      return state_->senders == 0 && state_->items.empty();
    }

    // The next item, or nothing once the channel is closed.
    asio::awaitable<std::optional<T>> receive() {
      for (;;) {
        if (auto item = try_receive()) co_return item;
        if (is_closed()) co_return std::nullopt;
        co_await wait();
      }
    }

   private:
    friend class UnboundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A channel whose receiver runs on `executor`; `executor_owner` keeps the
  // executor's io_context alive while it exists.
  static std::pair<std::unique_ptr<Sender>, Receiver> create(asio::any_io_executor executor,
                                                            std::weak_ptr<const void> executor_owner) {
    auto state = std::make_shared<State>(std::move(executor), std::move(executor_owner));
    return {std::unique_ptr<Sender>(new Sender(state)), Receiver(state)};
  }
};

}  // namespace vorn::client
