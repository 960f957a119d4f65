// Racing an awaitable against a deadline: the loser is cancelled.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace vorn::quic {

// The operation's result, or nothing when `deadline` came first (the
// operation is then cancelled at its next suspension point).
template <typename T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> operation,
                                                std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::variant<T, std::monostate> outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

}  // namespace vorn::quic
