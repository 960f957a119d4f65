/*
 * Exercises UnboundedChannel from both ends. Senders are copied onto plain threads and push, while
 * receivers await items as coroutines on an io_context or on strands of a thread pool. The tests
 * check that each sender's items keep their order and that a cancelled wait or receive loses
 * nothing. They also check that a push after the receiver closes is refused, and that a push still
 * queues once the owner handed to create is gone. Once the last sender is released, the receiver
 * drains what is queued and then sees the end.
 */
#include "client_lib/unbounded_channel.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>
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
  // Stays empty if the task throws or does not finish within the bounded run; a default T is then
  // returned so the caller's checks can still report.
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (!e) result = std::move(value);
  });
  // run_for bounds the wait, so a coroutine that never ends fails the test after ten seconds
  // instead of hanging it.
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
    // Each producer owns a heap copy of the sender, so the channel can only close after every
    // producer thread has finished and dropped its copy.
    producers.emplace_back([p, copy = std::make_unique<Channel::Sender>(*sender)] {
      for (int i = 0; i < kItems; ++i) EXPECT_TRUE(copy->push({p, i}));
    });
  }
  sender.reset();  // the producers' copies are the last senders

  // receive yields an empty optional only once the channel is closed and drained, which ends the
  // loop.
  auto received = run_on_thread(io, [](Channel::Receiver r) -> asio::awaitable<std::vector<std::pair<int, int>>> {
    std::vector<std::pair<int, int>> got;
    while (auto item = co_await r.receive()) got.push_back(*item);
    EXPECT_TRUE(r.is_closed());
    co_return got;
  }(std::move(receiver)));
  for (auto& t : producers) t.join();

  ASSERT_EQ(received.size(), size_t{kProducers * kItems});
  // Items from different producers may interleave freely; next[p] holds the sequence expected from
  // producer p, so each producer's items must arrive as 0, 1, 2 and so on.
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
    // The || operator cancels the loser, so the first wait is cancelled by the timer firing.
    auto first = co_await (r.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // nothing queued: the timer wins
    s.push({0, 7});
    // An item is ready: the wait wins at once and takes nothing.
    asio::steady_timer later(ex, 5s);
    auto second = co_await (r.wait() || later.async_wait(asio::use_awaitable));
    EXPECT_EQ(second.index(), 0u);
    // The item is still queued after the wait won, which shows that wait only signals and never
    // consumes.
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
  // The item pushed before close is no longer readable once the receiver has closed.
  EXPECT_FALSE(receiver.try_receive().has_value());
  {
    // Destroying the receiver after it closed must keep the sender reporting closed.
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
  // Even with the owner released, the push is accepted and queues the item rather than failing.
  EXPECT_TRUE(sender->push({0, 1}));
  sender.reset();
  EXPECT_EQ(receiver.try_receive()->second, 1);
  // The item pushed before the last sender went is still readable, and only then is the channel
  // reported closed.
  EXPECT_TRUE(receiver.is_closed());
}

}  // namespace
}  // namespace vorn::client

namespace vorn::client {
namespace {

// Receivers awaiting on strands of a multi-threaded pool (as the Python
// bridge does) while producers push from their own threads: each item goes to
// exactly one receiver, and every receiver sees the end.
TEST(UnboundedChannel, ReceiversOnManyStrandsShareTheItemsAndAllSeeTheEnd) {
  constexpr int kReceivers = 4;
  constexpr int kItems = 3000;
  asio::thread_pool threads(3);
  auto owner = std::make_shared<int>(0);
  auto [sender, receiver] = Channel::create(owner);
  // The shared_ptr lets all four coroutines wait on one receiver, and each copy keeps it alive
  // until its coroutine ends.
  auto shared = std::make_shared<Channel::Receiver>(std::move(receiver));

  std::mutex lock;
  std::vector<int> taken;
  std::atomic<int> ended{0};
  for (int r = 0; r < kReceivers; ++r) {
    asio::co_spawn(
        asio::make_strand(threads),
        [&, shared]() -> asio::awaitable<void> {
          while (auto item = co_await shared->receive()) {
            // Strands of a three-thread pool can run at the same time, so appending to taken needs
            // the mutex.
            std::lock_guard guard(lock);
            taken.push_back(item->second);
          }
          // Counted only after receive reported the end, so ended reaching kReceivers means every
          // receiver saw the close.
          ++ended;
        },
        asio::detached);
  }
  std::thread producer([copy = std::make_unique<Channel::Sender>(*sender)] {
    for (int i = 0; i < kItems; ++i) copy->push({0, i});
  });
  sender.reset();
  producer.join();
  // Polls for up to about five seconds; a receiver that never sees the end leaves ended short and
  // fails the assertion below.
  for (int i = 0; i < 500 && ended < kReceivers; ++i) std::this_thread::sleep_for(10ms);
  // Stopping the pool first keeps join from waiting on any coroutine that is still suspended.
  threads.stop();
  threads.join();

  ASSERT_EQ(ended.load(), kReceivers);
  // Arrival order across receivers is not fixed; after sorting, an exact 0..kItems-1 sequence
  // proves each item was taken exactly once.
  std::sort(taken.begin(), taken.end());
  ASSERT_EQ(taken.size(), size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(taken[static_cast<size_t>(i)], i);
}

// A receiver cancelled while waiting in line lets the next one in.
TEST(UnboundedChannel, ACancelledReceiverLeavesTheLine) {
  asio::io_context io;
  auto owner = std::make_shared<int>(0);
  auto [sender, receiver] = Channel::create(owner);
  asio::cancellation_signal cancel;
  bool first_aborted = false;
  std::optional<int> second;
  // Only the first receive is bound to the cancellation slot; its handler records whether it ended
  // with an exception.
  asio::co_spawn(io, receiver.receive(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                   first_aborted = e != nullptr;
                 }));
  asio::co_spawn(io, receiver.receive(), [&](std::exception_ptr, std::optional<std::pair<int, int>> item) {
    if (item) second = item->second;
  });
  // Runs both coroutines until they are suspended in receive, the first one ahead in line.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  // Lets the cancelled receive complete before anything is pushed.
  io.poll();
  // The only item must reach the second receiver, because the cancelled one has left the line.
  sender->push({0, 5});
  io.run_for(1s);
  EXPECT_TRUE(first_aborted);
  EXPECT_EQ(second, 5);
}

}  // namespace
}  // namespace vorn::client
