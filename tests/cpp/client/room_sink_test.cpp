#include "client_lib/room/room_sink.hpp"

#include <gtest/gtest.h>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>


namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using State = JoinResult::State;

DownstreamMessage status(RoomStatus s, std::string message) {
  return {DownstreamMessage::Status{nullptr, s, std::move(message)}};
}
DownstreamMessage event(std::string json) { return {DownstreamMessage::Event{nullptr, std::move(json)}}; }

std::vector<std::string> drain(RoomSink::EventQueue& events) {
  std::vector<std::string> out;
  while (auto text = events.try_pop()) out.push_back(*text);
  return out;
}

TEST(RoomSink, StatusesAndJoinedEventsDriveTheJoinResult) {
  struct Case {
    const char* name;
    std::vector<DownstreamMessage> messages;
    State state;
    std::string detail;  // room id when joined, message when failed
  };
  const std::string joined = R"({"Joined":{"customer":"c","own_peer_id":4294967303,"room_id":"r"}})";
  std::vector<Case> cases;
  cases.push_back({"initially pending", {}, State::Pending, ""});
  cases.push_back({"joined status alone leaves it", {status(RoomStatus::Joined, "")}, State::Pending, ""});
  cases.push_back({"a complete Joined event", {event(joined)}, State::Joined, "r"});
  cases.push_back({"Joined without customer", {event(R"({"Joined":{"own_peer_id":1,"room_id":"r"}})")},
                   State::Pending, ""});
  cases.push_back({"Joined with a negative id", {event(R"({"Joined":{"customer":"c","own_peer_id":-1,"room_id":"r"}})")},
                   State::Pending, ""});
  cases.push_back({"another event first in key order",
                   {event(R"({"Aaa":1,"Joined":{"customer":"c","own_peer_id":1,"room_id":"r"}})")}, State::Pending,
                   ""});
  cases.push_back({"not JSON", {event("{")}, State::Pending, ""});
  cases.push_back({"joining after joined", {event(joined), status(RoomStatus::Joining, "lost")}, State::Pending, ""});
  cases.push_back({"closed with a message", {event(joined), status(RoomStatus::Closed, "bye")}, State::Failed, "bye"});
  cases.push_back({"closed without a message", {status(RoomStatus::Closed, "")}, State::Failed, "room closed"});
  for (auto& c : cases) {
    auto [sink, receivers] = RoomSink::create(std::make_shared<int>(0));
    for (auto& m : c.messages) sink->handle(std::move(m));
    auto result = receivers.join.current().value;
    EXPECT_EQ(result.state, c.state) << c.name;
    if (c.state == State::Joined) {
      EXPECT_EQ(result.room_id, c.detail) << c.name;
      EXPECT_EQ(result.own_peer_id, 7u) << c.name;  // the low 32 bits
      EXPECT_EQ(result.customer, "c") << c.name;
    }
    if (c.state == State::Failed) {
      EXPECT_EQ(result.message, c.detail) << c.name;
    }
    // Every event is delivered as it came, whatever it did to the join result.
    EXPECT_EQ(drain(*receivers.events).size(), c.messages.size()) << c.name;
  }
}

TEST(RoomSink, StatusEventsAndFinish) {
  auto [sink, receivers] = RoomSink::create(std::make_shared<int>(0));
  sink->handle(status(RoomStatus::Joining, "initial connect"));
  sink->handle(status(RoomStatus::Joined, ""));
  sink->handle(event(R"({"PeerLeft":{"peer_id":4}})"));
  sink->finish("connection pool has been shut down");
  sink->finish("twice");  // nothing more
  sink->handle(status(RoomStatus::Joining, "late"));  // nothing after the end
  EXPECT_EQ(drain(*receivers.events),
            (std::vector<std::string>{R"({"RoomStatusChanged":{"message":"initial connect","status":"joining"}})",
                                      R"({"RoomStatusChanged":{"message":"","status":"joined"}})",
                                      R"({"PeerLeft":{"peer_id":4}})",
                                      R"({"RoomStatusChanged":{"message":"connection pool has been shut down","status":"closed"}})"}));
  EXPECT_TRUE(receivers.events->is_finished());
  EXPECT_TRUE(receivers.datagrams->is_finished());
  auto join = receivers.join.current();
  EXPECT_TRUE(join.final);
  EXPECT_EQ(join.value.message, "connection pool has been shut down");
}

TEST(RoomSink, FinishAfterACloseKeepsTheRoomsOwnLastWord) {
  auto [sink, receivers] = RoomSink::create(std::make_shared<int>(0));
  sink->handle(status(RoomStatus::Closed, "room closed by user request"));
  sink->finish("connection pool has been shut down");
  EXPECT_EQ(drain(*receivers.events).size(), 1u);
  EXPECT_EQ(receivers.join.current().value.message, "room closed by user request");
}

// A reader waiting on another thread's strand wakes on every change and
// learns when the sender is gone.
TEST(WatchedValue, ReadersOnAnotherExecutorSeeChangesAndTheEnd) {
  asio::thread_pool threads(2);
  auto owner = std::make_shared<int>(0);  // stands for the threads' lifetime
  auto [sender, reader] = WatchedValue<int>::create(0, owner);
  std::promise<std::vector<int>> seen;
  asio::co_spawn(
      asio::make_strand(threads),
      [reader = reader]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> values;
        auto snapshot = reader.current();
        while (!snapshot.final) {
          snapshot = co_await reader.changed(snapshot.version);
          values.push_back(snapshot.value);
        }
        co_return values;
      },
      [&](std::exception_ptr, std::vector<int> values) { seen.set_value(values); });
  std::this_thread::sleep_for(20ms);
  sender->set(1);
  std::this_thread::sleep_for(20ms);
  sender->set(2);
  std::this_thread::sleep_for(20ms);
  sender.reset();
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const auto values = result.get();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 2);  // the last change, then the end
  threads.join();
}

}  // namespace
}  // namespace vorn::client
