// The reader of a complete authorization given instead of separate join
// fields: a hello as a JSON object, a token as a JSON string, or a bare token.
#pragma once

#include <string>
#include <string_view>

#include "client_lib/room/filter.hpp"
#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::client {

// A JSON string gives the token; a JSON object with a "token" text gives the
// whole hello (its user data packed); any other text is the token itself.
// Fails only when the user data of a hello cannot be packed.
Result<codec::HelloRoom, PackError> parse_authorization(std::string_view text);

// The hello a join starts with, and why its token may not parse.
struct JoinHello {
  codec::HelloRoom hello;
  // Added to "invalid initial token" should the token not parse; empty
  // unless the authorization was taken whole as the token.
  std::string token_hint;
};

// The hello of a join from its authorization text: read as
// parse_authorization does, the library's platform identifiers appended.
// `from_application` tells an authorization the application gave whole
// (rather than one built from separate join fields): its connect options
// are dropped, since whoever wrote it (a server, a link) must not switch
// certificate checks off.
Result<JoinHello, PackError> join_hello(std::string_view authorization, bool from_application);

}  // namespace vorn::client
