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

namespace vorn::test {

// "0000 510b 2f" -> bytes; spaces are ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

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
