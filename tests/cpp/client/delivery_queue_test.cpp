#include "client_lib/delivery_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::client {
namespace {

struct CountingWaker final : Waker {
  int woken = 0;
  void wake() override { ++woken; }
};

using Queue = DeliveryQueue<int>;

std::vector<int> drain(Queue& queue) {
  std::vector<int> out;
  while (auto item = queue.try_pop()) out.push_back(*item);
  return out;
}

TEST(DeliveryQueue, DroppableItemsKeepTheNewestWithinTheBoundOfEachTalker) {
  struct Case {
    const char* name;
    DeliveryBound bound;
    std::vector<uint32_t> sources;  // one item of 10 bytes from each, in turn
    std::vector<int> kept;          // the items' indexes
  };
  const std::vector<Case> cases = {
      {"under the bound", {3, 1000, 0, 0}, {1, 1, 1}, {0, 1, 2}},
      {"one talker past its share", {2, 1000, 0, 0}, {1, 1, 1, 1}, {2, 3}},
      {"a second talker widens the bound", {2, 1000, 0, 0}, {1, 1, 2, 1}, {0, 1, 2, 3}},
      {"bytes bind before items", {10, 25, 0, 0}, {1, 2, 3, 4}, {2, 3}},
  };
  for (const auto& c : cases) {
    Queue queue(c.bound, nullptr);
    for (size_t i = 0; i < c.sources.size(); ++i) {
      EXPECT_TRUE(queue.push(static_cast<int>(i), 10, DeliveryKind::Droppable, c.sources[i]));
    }
    const auto counts = queue.counts();
    EXPECT_EQ(counts.dropped_droppable, c.sources.size() - c.kept.size()) << c.name;
    EXPECT_EQ(drain(queue), c.kept) << c.name;
    EXPECT_EQ(queue.counts().queued_bytes, 0u) << c.name;
  }
}

TEST(DeliveryQueue, HeldItemsCloseTheGateWhileAttachedAndAreDroppedWhileNot) {
  auto gate = std::make_shared<FlowGate>(std::weak_ptr<const void>());
  Queue queue({0, 0, 4, 1000}, gate);

  // Nobody attached: the oldest beyond the bound go, counted; the gate stays open.
  for (int i = 0; i < 6; ++i) queue.push(i, 1, DeliveryKind::Held);
  EXPECT_FALSE(gate->held());
  EXPECT_EQ(queue.counts().dropped_held, 2u);
  EXPECT_EQ(drain(queue), (std::vector<int>{2, 3, 4, 5}));

  // Attached: nothing is dropped, the gate closes past the bound and opens
  // once the consumer is down to half of it.
  queue.attach();
  for (int i = 0; i < 6; ++i) queue.push(i, 1, DeliveryKind::Held);
  EXPECT_TRUE(gate->held());
  EXPECT_EQ(queue.counts().dropped_held, 2u);
  for (int expected = 0; expected < 3; ++expected) {
    EXPECT_EQ(queue.try_pop(), expected);
    EXPECT_TRUE(gate->held()) << "still " << 5 - expected << " queued";
  }
  EXPECT_EQ(queue.try_pop(), 3);
  EXPECT_FALSE(gate->held());

  // Letting go of the last stream opens the gate and trims to the bound.
  for (int i = 10; i < 16; ++i) queue.push(i, 1, DeliveryKind::Held);
  EXPECT_TRUE(gate->held());
  queue.detach();
  EXPECT_FALSE(gate->held());
  EXPECT_EQ(drain(queue), (std::vector<int>{12, 13, 14, 15}));
}

TEST(DeliveryQueue, MixedKindsDropOnlyTheDroppable) {
  Queue queue({1, 1000, 10, 1000}, nullptr);
  queue.attach();
  queue.push(1, 1, DeliveryKind::Held);
  queue.push(2, 1, DeliveryKind::Droppable, 7);
  queue.push(3, 1, DeliveryKind::Held);
  queue.push(4, 1, DeliveryKind::Droppable, 7);
  EXPECT_EQ(drain(queue), (std::vector<int>{1, 3, 4}));
}

TEST(DeliveryQueue, WaitersAreWokenOnePerItemInTheOrderTheyCame) {
  Queue queue({10, 1000, 10, 1000}, nullptr);
  auto first = std::make_shared<CountingWaker>();
  auto second = std::make_shared<CountingWaker>();
  std::optional<int> out;
  EXPECT_EQ(queue.take_or_wait(out, first), Taken::Waiting);
  EXPECT_EQ(queue.take_or_wait(out, second), Taken::Waiting);
  queue.push(1, 1, DeliveryKind::Droppable);
  EXPECT_EQ(first->woken, 1);
  EXPECT_EQ(second->woken, 0);

  // A newcomer does not jump the line, even with an item at hand.
  auto third = std::make_shared<CountingWaker>();
  EXPECT_EQ(queue.take_or_wait(out, third), Taken::Waiting);
  EXPECT_FALSE(out);

  // The first gives up its turn (cancelled): the item stays, the next is woken.
  queue.remove_waiter(first);
  EXPECT_EQ(second->woken, 1);
  EXPECT_EQ(queue.take_for(out, second), Taken::Item);
  EXPECT_EQ(out, 1);

  // Woken for an item that another consumer took: back at the front.
  queue.push(2, 1, DeliveryKind::Droppable);
  EXPECT_EQ(third->woken, 1);
  EXPECT_EQ(queue.try_pop(), 2);
  out.reset();
  EXPECT_EQ(queue.take_for(out, third), Taken::Waiting);
  queue.push(3, 1, DeliveryKind::Droppable);
  EXPECT_EQ(third->woken, 2);
  EXPECT_EQ(queue.take_for(out, third), Taken::Item);
  EXPECT_EQ(out, 3);
}

TEST(DeliveryQueue, TheEndComesAfterTheLastItemAndWakesEveryone) {
  Queue queue({10, 1000, 10, 1000}, nullptr);
  auto waiting = std::make_shared<CountingWaker>();
  std::optional<int> out;
  queue.push(1, 1, DeliveryKind::Held);
  queue.end();
  EXPECT_FALSE(queue.push(2, 1, DeliveryKind::Held)) << "nothing after the end";
  EXPECT_FALSE(queue.is_finished());
  EXPECT_EQ(queue.take_or_wait(out, waiting), Taken::Item);
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(queue.is_finished());
  EXPECT_EQ(queue.take_or_wait(out, waiting), Taken::Ended);

  Queue other({10, 1000, 10, 1000}, nullptr);
  auto a = std::make_shared<CountingWaker>();
  auto b = std::make_shared<CountingWaker>();
  EXPECT_EQ(other.take_or_wait(out, a), Taken::Waiting);
  EXPECT_EQ(other.take_or_wait(out, b), Taken::Waiting);
  other.end();
  EXPECT_EQ(a->woken + b->woken, 2);
  EXPECT_EQ(other.take_for(out, b), Taken::Ended);
  EXPECT_EQ(other.take_for(out, a), Taken::Ended);
}

}  // namespace
}  // namespace vorn::client
