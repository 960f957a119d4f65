// The reader of a complete authorization given instead of separate join
// fields: a hello as a JSON object, a token as a JSON string, or a bare token.
#pragma once

#include <string_view>

#include "client_lib/room/filter.hpp"
#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::client {

// A JSON string gives the token; a JSON object with a "token" text gives the
// whole hello (its user data packed); any other text is the token itself.
// Fails only when the user data of a hello cannot be packed.
Result<codec::HelloRoom, PackError> parse_authorization(std::string_view text);

}  // namespace vorn::client
