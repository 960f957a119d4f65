// Costs of the room's event path from the room stream to the application:
// reading one server event as a MessagePack value, the incoming rules (user
// data opened by the filter and unpacked) and writing the JSON text; and the
// outgoing rules for a message call.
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

void BM_IncomingEventToJson(benchmark::State& state) {
  const auto bytes = peer_joined();
  auto room = std::make_shared<JoinState>();
  const RoomFilter filter(std::make_shared<NoFilter>(), room);
  for (auto _ : state) {
    size_t consumed = 0;
    auto event = msgpack_value::read(bytes, consumed);
    auto kept = filter.filter_incoming(std::move(*event));
    auto json = msgpack_value::to_json(*kept);
    benchmark::DoNotOptimize(json->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_IncomingEventToJson);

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
