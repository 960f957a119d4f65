#include "client_lib/room/authorization.hpp"

#include <nlohmann/json.hpp>

#include "common/codec/json_reader.hpp"

namespace vorn::client {

Result<codec::HelloRoom, PackError> parse_authorization(std::string_view text) {
  codec::HelloRoom hello;
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_string()) {
    hello.token = document.get<std::string>();
    return hello;
  }
  if (document.is_object()) {
    if (auto read = codec::hello_room_from_json(text)) {
      auto packed = pack_value(read->user_data);
      if (!packed) return fail(packed.error());
      read->user_data = codec::UserData::from_bytes(std::move(*packed));
      return std::move(read).value();
    }
  }
  hello.token = std::string(text);
  return hello;
}

}  // namespace vorn::client
