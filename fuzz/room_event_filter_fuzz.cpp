// Server events from raw MessagePack bytes through the room's incoming rules.
// Whatever reads has the framing's length; whatever the rules keep is one
// named event, and its JSON form (when it has one) is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "client_lib/room/filter.hpp"
#include "common/codec/framing.hpp"
#include "event_filter_fuzz_support.hpp"

using namespace vorn;
using namespace vorn::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  size_t consumed = 0;
  auto event = msgpack_value::read(bytes, consumed);
  size_t framed = 0;
  const auto framing = codec::skip_object(bytes, framed);
  if (event) {
    if (framing != codec::SkipResult::Complete || framed != consumed) std::abort();
  } else if (event.error().kind == msgpack_value::ReadError::Kind::Truncated &&
             framing == codec::SkipResult::Complete) {
    std::abort();
  }
  if (!event) return 0;

  auto room = std::make_shared<JoinState>();
  RoomFilter filter(std::make_shared<fuzzing::DroppingFilter>(), room);
  auto kept = filter.filter_incoming(std::move(*event));
  if (!kept) return 0;
  const auto* outer = kept->get<msgpack_value::Map>();
  if (outer == nullptr || outer->size() != 1 || outer->front().key.text() == nullptr) std::abort();
  // The room delivers exactly the events that have a JSON form.
  auto json = msgpack_value::to_json(*kept);
  if (json.ok() != msgpack_value::measure(*kept).keys_have_text_form) std::abort();
  if (json && !nlohmann::json::accept(*json)) std::abort();
  return 0;
}
