#include "client_lib/unbounded_channel.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using Channel = UnboundedChannel<std::pair<int, int>>;  // (producer, sequence)

// Runs `task` on an io_context thread and waits (bounded) for its end.
template <typename T>
T run_on_thread(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (!e) result = std::move(value);
  });
  std::thread runner([&] { io.run_for(10s); });
  runner.join();
  EXPECT_TRUE(result.has_value()) << "the task did not finish";
  return result ? std::move(*result) : T{};
}

TEST(UnboundedChannel, ItemsFromManyThreadsArriveInEachSendersOrderThenTheChannelCloses) {
  asio::io_context io;
  auto owner = std::make_shared<int>(0);
  auto [sender, receiver] = Channel::create(owner);
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, copy = std::make_unique<Channel::Sender>(*sender)] {
      for (int i = 0; i < kItems; ++i) EXPECT_TRUE(copy->push({p, i}));
    });
  }
  sender.reset();  // the producers' copies are the last senders

  auto received = run_on_thread(io, [](Channel::Receiver r) -> asio::awaitable<std::vector<std::pair<int, int>>> {
    std::vector<std::pair<int, int>> got;
    while (auto item = co_await r.receive()) got.push_back(*item);
    EXPECT_TRUE(r.is_closed());
    co_return got;
  }(std::move(receiver)));
  for (auto& t : producers) t.join();

  ASSERT_EQ(received.size(), size_t{kProducers * kItems});
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : received) EXPECT_EQ(i, next[p]++) << "producer " << p;
}

TEST(UnboundedChannel, ACancelledWaitLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto owner = std::make_shared<int>(0);
  auto [sender, receiver] = Channel::create(owner);
  auto got = run_on_thread(io, [](Channel::Receiver& r, Channel::Sender& s) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 20ms);
    auto first = co_await (r.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // nothing queued: the timer wins
    s.push({0, 7});
    // An item is ready: the wait wins at once and takes nothing.
    asio::steady_timer later(ex, 5s);
    auto second = co_await (r.wait() || later.async_wait(asio::use_awaitable));
    EXPECT_EQ(second.index(), 0u);
    auto item = r.try_receive();
    co_return item ? item->second : -1;
  }(receiver, *sender));
  EXPECT_EQ(got, 7);
}

TEST(UnboundedChannel, AfterTheReceiverClosesPushesAreDiscarded) {
  asio::io_context io;
  auto owner = std::make_shared<int>(0);
  auto [sender, receiver] = Channel::create(owner);
  EXPECT_FALSE(sender->is_closed());
  EXPECT_TRUE(sender->push({0, 1}));
  receiver.close();
  EXPECT_TRUE(sender->is_closed());
  EXPECT_FALSE(sender->push({0, 2}));
  EXPECT_FALSE(receiver.try_receive().has_value());
  {
    auto gone = std::move(receiver);
  }
  EXPECT_TRUE(sender->is_closed());
}

TEST(UnboundedChannel, WithTheExecutorsOwnerGoneNothingIsPosted) {
  auto io = std::make_unique<asio::io_context>();
  auto owner = std::make_shared<int>(0);
  auto [sender, receiver] = Channel::create(owner);
  owner.reset();
  io.reset();  // posting now would touch a destroyed io_context
  EXPECT_TRUE(sender->push({0, 1}));
  sender.reset();
  EXPECT_EQ(receiver.try_receive()->second, 1);
  EXPECT_TRUE(receiver.is_closed());
}

}  // namespace
}  // namespace vorn::client
