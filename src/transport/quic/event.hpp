// A level-less wake-up for coroutines on one executor: waiters re-check their
// condition after every wake. `notify` wakes every current waiter.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

namespace vorn::quic {

class Event {
 public:
  explicit Event(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  void notify() { timer_.cancel(); }

  // Waits for the next notify. Returns false when the waiting coroutine itself
  // was cancelled (it must then give up rather than wait again).
  asio::awaitable<bool> wait() {
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace vorn::quic
