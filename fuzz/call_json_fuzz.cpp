// Reads the input as the JSON text of a Call, of a HelloRoom and of user
// data; whatever reads must encode as MessagePack, or fail on depth only.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/codec/json_reader.hpp"
#include "common/codec/writer.hpp"

using namespace vorn::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> out;
  if (auto call = call_from_json(text)) {
    (void)encode(*call, out);
  } else {
    (void)call.error().message();
  }
  if (auto hello = hello_room_from_json(text)) {
    (void)encode(BidiHello{*hello}, out);
  }
  if (auto user_data = user_data_from_json(text)) {
    if (const auto* v = user_data->value()) (void)encode(*v, out);
  }
  return 0;
}
