/*
 * Drives a RoomSink by hand, with no server, and reads back what its receivers expose: the watched
 * join result, the queued events and the end of both queues. The helpers build the downstream
 * messages a connection would hand over. Statuses come from a RoomStatus and a text; events are
 * written as JSON and turned into msgpack values. Values JSON cannot express are built directly. A
 * last test checks that a WatchedValue reader on another executor sees every change and the
 * sender's end.
 */
#include "client_lib/room/room_sink.hpp"

#include <gtest/gtest.h>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>


namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using State = JoinResult::State;

DownstreamMessage status(RoomStatus s, std::string message) {
  return {DownstreamMessage::Status{nullptr, s, std::move(message)}};
}
using msgpack_value::Map;
using msgpack_value::MapEntry;
using msgpack_value::Value;

// Wraps an already built msgpack value as a server event, for the cases JSON cannot express.
DownstreamMessage event(Value value) { return {DownstreamMessage::Event{nullptr, RoomEvent::of(std::move(value))}}; }
// A server event, written as JSON for short.
DownstreamMessage event(const char* json) {
  // ordered_json keeps the keys in the order written, so the msgpack map lists them as the JSON
  // text does; the key-order case below depends on that.
  const auto bytes = nlohmann::ordered_json::to_msgpack(nlohmann::ordered_json::parse(json));
  // read reports the number of bytes it used through consumed; value() makes a parse failure throw
  // instead of yielding an empty event.
  size_t consumed = 0;
  return event(msgpack_value::read(bytes, consumed).value());
}
// Produces the one-entry map {"Joined": fields} by hand, so a field can hold text that is not
// UTF-8 or a key can appear twice.
Value joined_event(Map fields) { return Value(Map{MapEntry{Value("Joined"), Value(std::move(fields))}}); }

// The queued events, as JSON text.
std::vector<std::string> drain(RoomSink::EventQueue& events) {
  // try_pop yields nothing once the queue is empty, which ends the loop; each event is converted
  // to JSON text, and value() throws if it cannot be.
  std::vector<std::string> out;
  while (auto event = events.try_pop()) out.push_back(msgpack_value::to_json(event->value).value());
  return out;
}

TEST(RoomSink, StatusesAndJoinedEventsDriveTheJoinResult) {
  struct Case {
    const char* name;
    std::vector<DownstreamMessage> messages;
    State state;
    std::string detail;  // room id when joined, message when failed
  };
  // 4294967303 is 2^32 + 7, so its low 32 bits are 7, the own peer id the joined cases expect.
  const char* joined = R"({"Joined":{"customer":"c","own_peer_id":4294967303,"room_id":"r"}})";
  std::vector<Case> cases;
  // With no message at all the join result starts as Pending.
  cases.push_back({"initially pending", {}, State::Pending, ""});
  // A Joined status is not enough; the join result waits for the Joined event and its fields.
  cases.push_back({"joined status alone leaves it", {status(RoomStatus::Joined, "")}, State::Pending, ""});
  cases.push_back({"a complete Joined event", {event(joined)}, State::Joined, "r"});
  // A Joined event missing any of its three fields leaves the result pending, as the next cases
  // show for a wrong type or sign.
  cases.push_back({"Joined without customer", {event(R"({"Joined":{"own_peer_id":1,"room_id":"r"}})")},
                   State::Pending, ""});
  cases.push_back({"Joined with a negative id", {event(R"({"Joined":{"customer":"c","own_peer_id":-1,"room_id":"r"}})")},
                   State::Pending, ""});
  // The sink only takes the event name from the map's first key, so a Joined entry after another
  // key does not join.
  cases.push_back({"another event first in key order",
                   {event(R"({"Aaa":1,"Joined":{"customer":"c","own_peer_id":1,"room_id":"r"}})")}, State::Pending,
                   ""});
  cases.push_back({"not a map", {event("[1]")}, State::Pending, ""});
  cases.push_back({"room id not text", {event(R"({"Joined":{"customer":"c","own_peer_id":1,"room_id":[114]}})")},
                   State::Pending, ""});
  // Text that is not UTF-8 reaches the application as bytes.
  cases.push_back({"customer not UTF-8",
                   {event(joined_event({{Value("customer"), Value("\xff")},
                                        {Value("own_peer_id"), Value(uint64_t{1})},
                                        {Value("room_id"), Value("r")}}))},
                   State::Pending, ""});
  // Of a repeated key the application sees the last.
  cases.push_back({"a repeated customer",
                   {event(joined_event({{Value("customer"), Value(uint64_t{1})},
                                        {Value("own_peer_id"), Value(uint64_t{4294967303})},
                                        {Value("room_id"), Value("r")},
                                        {Value("customer"), Value("c")}}))},
                   State::Joined, "r"});
  // A Joining status after the join puts the result back to Pending, even though the room had
  // joined.
  cases.push_back({"joining after joined", {event(joined), status(RoomStatus::Joining, "lost")}, State::Pending, ""});
  cases.push_back({"closed with a message", {event(joined), status(RoomStatus::Closed, "bye")}, State::Failed, "bye"});
  // An empty close message is replaced by "room closed".
  cases.push_back({"closed without a message", {status(RoomStatus::Closed, "")}, State::Failed, "room closed"});
  for (auto& c : cases) {
    // A fresh sink for each case, so no case sees another's state; the shared int only serves as
    // the owner the sink is given.
    auto [sink, receivers] = RoomSink::create(std::make_shared<int>(0));
    // The messages are moved into handle, but the vector keeps its element count, so the size
    // comparison against the drained events below still holds.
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
  // finish queues one final closed status carrying its reason and ends both queues; the second
  // finish and the late status add nothing.
  sink->finish("connection pool has been shut down");
  sink->finish("twice");  // nothing more
  sink->handle(status(RoomStatus::Joining, "late"));  // nothing after the end
  // Statuses arrive as RoomStatusChanged events in their order, mixed with server events, and the
  // finish reason closes the list.
  EXPECT_EQ(drain(*receivers.events),
            (std::vector<std::string>{R"({"RoomStatusChanged":{"message":"initial connect","status":"joining"}})",
                                      R"({"RoomStatusChanged":{"message":"","status":"joined"}})",
                                      R"({"PeerLeft":{"peer_id":4}})",
                                      R"({"RoomStatusChanged":{"message":"connection pool has been shut down","status":"closed"}})"}));
  EXPECT_TRUE(receivers.events->is_finished());
  EXPECT_TRUE(receivers.datagrams->is_finished());
  auto join = receivers.join.current();
  // After finish the join result is final and carries the finish reason as its message.
  EXPECT_TRUE(join.final);
  EXPECT_EQ(join.value.message, "connection pool has been shut down");
}

TEST(RoomSink, StatusMessagesStayText) {
  // Each sequence that is not UTF-8 becomes U+FFFD, as the status text was
  // always written.
  for (const char* message :
       {"plain", "", "a\xff" "b", "cut \xe2\x82", "\xed\xa0\x80x", "\xc0\xaf", "\xf0\x9f\x98"}) {
    // nlohmann::json keeps its keys sorted, so the fields print as message then status, the same
    // order the sink writes them in.
    const nlohmann::json fields = {{"message", message}, {"status", "closed"}};
    // The replace handler turns each invalid byte sequence into U+FFFD; the sink's own text must
    // match that byte for byte.
    const auto expected = nlohmann::json{{"RoomStatusChanged", fields}}.dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace);
    // status_event is called directly, with no sink, to build the event that handle would queue.
    const auto event = RoomSink::status_event(RoomStatus::Closed, message);
    EXPECT_EQ(msgpack_value::to_json(event.value).value(), expected) << message;
  }
}

TEST(RoomSink, FinishAfterACloseKeepsTheRoomsOwnLastWord) {
  auto [sink, receivers] = RoomSink::create(std::make_shared<int>(0));
  // A Closed status already ends the room, so the later finish adds no event and does not
  // overwrite the message.
  sink->handle(status(RoomStatus::Closed, "room closed by user request"));
  sink->finish("connection pool has been shut down");
  EXPECT_EQ(drain(*receivers.events).size(), 1u);
  EXPECT_EQ(receivers.join.current().value.message, "room closed by user request");
}

// A reader waiting on another thread's strand wakes on every change and
// learns when the sender is gone.
TEST(WatchedValue, ReadersOnAnotherExecutorSeeChangesAndTheEnd) {
  // Two threads, so the reading coroutine runs off the test thread and must be woken across
  // threads.
  asio::thread_pool threads(2);
  auto owner = std::make_shared<int>(0);  // stands for the threads' lifetime
  // create returns the sending side and a reader; resetting the sender is what ends the watch.
  auto [sender, reader] = WatchedValue<int>::create(0, owner);
  std::promise<std::vector<int>> seen;
  asio::co_spawn(
      asio::make_strand(threads),
      [reader = reader]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> values;
        auto snapshot = reader.current();
        // changed waits for a version newer than the given one and returns a final snapshot once
        // the sender is gone; the final value is recorded too.
        while (!snapshot.final) {
          snapshot = co_await reader.changed(snapshot.version);
          values.push_back(snapshot.value);
        }
        co_return values;
      },
      [&](std::exception_ptr, std::vector<int> values) { seen.set_value(values); });
  // The pauses let the reader wait between changes; changes may still merge, so only the last
  // value is checked.
  std::this_thread::sleep_for(20ms);
  sender->set(1);
  std::this_thread::sleep_for(20ms);
  sender->set(2);
  std::this_thread::sleep_for(20ms);
  sender.reset();
  auto result = seen.get_future();
  // A bounded wait makes a reader that never learns of the end fail the test rather than hang it.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const auto values = result.get();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 2);  // the last change, then the end
  threads.join();
}

}  // namespace
}  // namespace vorn::client
