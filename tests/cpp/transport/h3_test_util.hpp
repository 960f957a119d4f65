// Helpers shared by the HTTP/3 codec tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/result.hpp"
#include "support/hex.hpp"

namespace vorn::test {

inline BufferChain chain_of(const std::vector<uint8_t>& bytes) {
  BufferChain chain;
  chain.push(Bytes(bytes));
  return chain;
}

struct FakeStreamError {
  std::string message() const { return "stream reset by peer"; }
};

// A receive stream that delivers prepared chunks, never more than asked for,
// and records how much each read asked for. Chunks are byte vectors, as the
// transport delivers them.
struct FakeStream {
  std::deque<std::vector<uint8_t>> chunks;
  bool fail_when_drained = false;
  std::vector<size_t> requested;

  asio::awaitable<Result<std::optional<std::vector<uint8_t>>, FakeStreamError>> read_chunk(size_t max) {
    requested.push_back(max);
    if (chunks.empty()) {
      if (fail_when_drained) co_return fail(FakeStreamError{});
      co_return std::optional<std::vector<uint8_t>>{};
    }
    auto& front = chunks.front();
    const size_t n = std::min(max, front.size());
    std::vector<uint8_t> out(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks.pop_front();
    co_return std::optional<std::vector<uint8_t>>(std::move(out));
  }

  size_t unread() const {
    size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
  }
};

// Runs one awaitable to completion on a private io_context.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

}  // namespace vorn::test
