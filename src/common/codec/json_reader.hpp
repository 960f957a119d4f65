// Readers of room messages from JSON text, for messages the application
// supplies as Python dicts. Repeated keys of a record fail instead of the
// last one silently winning.
#pragma once

#include <string_view>

#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::codec {

Result<Call, JsonError> call_from_json(std::string_view text);
Result<HelloRoom, JsonError> hello_room_from_json(std::string_view text);
// Any JSON value is user data in its value form.
UserData user_data_from_json(JsonValue value);
Result<UserData, JsonError> user_data_from_json(std::string_view text);

}  // namespace vorn::codec
