// A watched value: one current value that a single sender replaces from any
// thread, and readers that look at it or await its next change on their own
// executors (see wake_list.hpp) or through a Waker. Readers learn when the
// sender has gone.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "client_lib/wake_list.hpp"
#include "client_lib/waker.hpp"

namespace vorn::client {

template <typename T>
class WatchedValue {
  struct State {
    State(T initial, std::weak_ptr<const void> owner) : value(std::move(initial)), waiters(std::move(owner)) {}

    std::mutex lock;
    T value;
    uint64_t version = 0;
    bool sender_alive = true;
    WakeList waiters;
    std::vector<std::shared_ptr<Waker>> wakers;  // each woken once, then dropped

    void wake_everyone() {
      waiters.wake_all();
      for (auto& waker : wakers) waker->wake();
      wakers.clear();
    }
  };

 public:
  // What a reader sees: the value, its version, and whether it can still
  // change.
  struct Snapshot {
    T value;
    uint64_t version = 0;
    bool final = false;  // the sender is gone
  };

  class Sender {
   public:
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      std::lock_guard guard(state_->lock);
      state_->sender_alive = false;
      state_->wake_everyone();
    }

    void set(T value) const {
      std::lock_guard guard(state_->lock);
      state_->value = std::move(value);
      ++state_->version;
      state_->wake_everyone();
    }

   private:
    friend class WatchedValue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Reader {
   public:
    Snapshot current() const {
      std::lock_guard guard(state_->lock);
      return {state_->value, state_->version, !state_->sender_alive};
    }

    // What is there when the value differs from version `seen` or the
    // sender is gone; otherwise nothing, and `waker` is woken (once) at the
    // next change.
    std::optional<Snapshot> changed_or_wake(uint64_t seen, std::shared_ptr<Waker> waker) const {
      std::lock_guard guard(state_->lock);
      if (state_->version != seen || !state_->sender_alive) {
        return Snapshot{state_->value, state_->version, !state_->sender_alive};
      }
      state_->wakers.push_back(std::move(waker));
      return std::nullopt;
    }
    // Forgets a waker that is no longer waiting.
    void forget(const std::shared_ptr<Waker>& waker) const {
      std::lock_guard guard(state_->lock);
      std::erase(state_->wakers, waker);
    }

    // Waits until the value differs from version `seen` or the sender is
    // gone, and returns what is there then. Cancelling throws
    // operation_aborted.
    asio::awaitable<Snapshot> changed(uint64_t seen) const {
      const std::shared_ptr<State> keep = state_;  // the frame may outlive the reader
      State& state = *keep;
      auto waiter = co_await WakeList::make_waiter();
      {
        std::lock_guard guard(state.lock);
        if (state.version != seen || !state.sender_alive) co_return Snapshot{state.value, state.version, !state.sender_alive};
        state.waiters.add(waiter);
      }
      WaiterRegistration registration(state.lock, state.waiters, waiter);
      for (;;) {
        co_await WakeList::sleep(*waiter);
        std::lock_guard guard(state.lock);
        if (state.version != seen || !state.sender_alive) co_return Snapshot{state.value, state.version, !state.sender_alive};
      }
    }

   private:
    friend class WatchedValue;
    explicit Reader(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A value whose readers run on executors of an io_context that
  // `executor_owner` keeps alive.
  static std::pair<std::unique_ptr<Sender>, Reader> create(T initial, std::weak_ptr<const void> executor_owner) {
    auto state = std::make_shared<State>(std::move(initial), std::move(executor_owner));
    return {std::unique_ptr<Sender>(new Sender(state)), Reader(state)};
  }
};

}  // namespace vorn::client
