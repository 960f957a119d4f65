// An unbounded multi-producer queue between any threads and coroutines on
// any executors. Senders push without blocking; receivers await an item on
// their own executor (see wake_list.hpp) and are served one at a time, in the
// order in which they started waiting, each item going to exactly one.
//
// The channel closes for senders once the receiver is gone (later pushes are
// discarded) and reports "closed" to the receiver once every sender is gone
// and the queue is empty.
//
// Waking a receiver posts to its executor. The channel holds the owner of
// the receivers' io_context weakly: once that owner is gone nothing is posted
// (the receivers, tasks of that io_context, are gone with it).
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "client_lib/wake_list.hpp"

namespace vorn::client {

template <typename T>
class UnboundedChannel {
  struct State {
    explicit State(std::weak_ptr<const void> owner) : waiters(std::move(owner)) {}

    std::mutex lock;
    std::deque<T> items;
    size_t senders = 1;
    bool receiver_alive = true;
    WakeList waiters;

    bool ready() const { return !items.empty() || senders == 0; }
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
      std::lock_guard guard(state_->lock);
      if (--state_->senders == 0) state_->waiters.wake_all();
    }

    // Queues `item`; false when the receiver is gone (the item is dropped).
    bool push(T item) const {
      std::lock_guard guard(state_->lock);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      // Only the first item of a run needs a wake-up: whoever takes an item
      // wakes the next waiter in line.
      if (state_->items.size() == 1) state_->waiters.wake_first();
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

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (state_) close();
    }

    // Waits until an item is queued or the channel is closed, and this
    // coroutine is first in line. Takes nothing, so a cancelled wait loses
    // nothing; cancelling it throws operation_aborted.
    asio::awaitable<void> wait() {
      co_await wait_in_line([](State&) {});
    }

    // The next item, or nothing once the channel is closed. Safe to await
    // from several coroutines at once.
    asio::awaitable<std::optional<T>> receive() {
      std::optional<T> item;
      co_await wait_in_line([&item](State& state) {
        if (!state.items.empty()) {
          item.emplace(std::move(state.items.front()));
          state.items.pop_front();
        }
      });
      co_return item;
    }

    // Without waiting: the next item (or, in the inner optional, nothing
    // for the closed channel) when one of them is at hand and no receiver
    // waits in line; nothing otherwise.
    std::optional<std::optional<T>> poll() {
      std::lock_guard guard(state_->lock);
      if (!state_->waiters.empty() || !state_->ready()) return std::nullopt;
      if (state_->items.empty()) return std::optional<T>();
      std::optional<T> item(std::move(state_->items.front()));
      state_->items.pop_front();
      return item;
    }

    // The next item, or nothing when none is queued.
    std::optional<T> try_receive() {
      std::lock_guard guard(state_->lock);
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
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

   private:
    friend class UnboundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Waits for readiness in line and runs `take` under the lock.
    template <typename Take>
    asio::awaitable<void> wait_in_line(Take take) {
      // Held by the frame: it may outlive the receiver when an io_context
      // destroys its coroutines.
      const std::shared_ptr<State> keep = state_;
      State& state = *keep;
      {
        std::lock_guard guard(state.lock);
        if (state.waiters.empty() && state.ready()) {
          take(state);
          co_return;
        }
      }
      auto waiter = co_await WakeList::make_waiter();
      {
        std::lock_guard guard(state.lock);
        state.waiters.add(waiter);
      }
      // Leaves the line however this ends, waking the next in line.
      WaiterRegistration registration(state.lock, state.waiters, waiter);
      for (;;) {
        {
          std::lock_guard guard(state.lock);
          if (state.waiters.is_first(waiter) && state.ready()) {
            take(state);
            co_return;
          }
        }
        co_await WakeList::sleep(*waiter);
      }
    }

    std::shared_ptr<State> state_;
  };

  // A channel whose receivers run on executors of an io_context that
  // `executor_owner` keeps alive.
  static std::pair<std::unique_ptr<Sender>, Receiver> create(std::weak_ptr<const void> executor_owner) {
    auto state = std::make_shared<State>(std::move(executor_owner));
    return {std::unique_ptr<Sender>(new Sender(state)), Receiver(state)};
  }
};

}  // namespace vorn::client
