// Costs of the room's event path from the room stream to the application,
// on the pool's thread: reading one server event as a MessagePack value and
// the incoming rules (user data opened by the filter and unpacked), then
// either writing the JSON text (what the room did before) or measuring the
// value for the queue (what it does now); and the outgoing rules for a
// message call. The Python side is timed by bench/python_event_values.py.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_lib/room/filter.hpp"
#include "common/codec/json_reader.hpp"

namespace {

using namespace vorn;
using namespace vorn::client;
using Json = nlohmann::ordered_json;

std::vector<uint8_t> peer_joined() {
  const auto user_data = Json::to_msgpack(Json{{"name", "a peer with a name"}, {"avatar", "https://example.com/a.png"},
                                               {"position", {1.5, 2.0, -3.25}}, {"muted", false}});
  return Json::to_msgpack(
      Json{{"PeerJoined", {{"peer_id", 1234}, {"user_data", Json::binary(user_data)}, {"tags", {"a", "b"}}}}});
}

std::vector<uint8_t> message_received() {
  const auto message = Json::to_msgpack(
      Json{{"type", "chat"}, {"text", "hello everyone, can you hear me now?"}, {"sent_at", 1734000000123}});
  return Json::to_msgpack(Json{{"MessageReceived", {{"sender_peer_id", 12}, {"message", Json::binary(message)}}}});
}

template <typename Finish>
void incoming_event(benchmark::State& state, const std::vector<uint8_t>& bytes, Finish finish) {
  auto room = std::make_shared<JoinState>();
  const RoomFilter filter(std::make_shared<NoFilter>(), room);
  for (auto _ : state) {
    size_t consumed = 0;
    auto event = msgpack_value::read(bytes, consumed);
    auto kept = filter.filter_incoming(std::move(*event));
    finish(*kept);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void json_text(const msgpack_value::Value& event) {
  auto json = msgpack_value::to_json(event);
  benchmark::DoNotOptimize(json->size());
}

void measured_value(const msgpack_value::Value& event) {
  benchmark::DoNotOptimize(msgpack_value::measure(event).bytes);
}

BENCHMARK_CAPTURE(incoming_event, peer_joined_to_json, peer_joined(), json_text);
BENCHMARK_CAPTURE(incoming_event, peer_joined_measured, peer_joined(), measured_value);
BENCHMARK_CAPTURE(incoming_event, message_received_to_json, message_received(), json_text);
BENCHMARK_CAPTURE(incoming_event, message_received_measured, message_received(), measured_value);

void BM_OutgoingMessageCall(benchmark::State& state) {
  auto room = std::make_shared<JoinState>();
  const RoomFilter filter(std::make_shared<NoFilter>(), room);
  auto call = codec::call_from_json(R"({"SendMessage":{"peer_ids":[3,4],"message":{"text":"hello there","n":7}}})");
  for (auto _ : state) {
    auto sent = filter.filter_outgoing(*call);
    benchmark::DoNotOptimize(sent.ok());
  }
}
BENCHMARK(BM_OutgoingMessageCall);

}  // namespace
