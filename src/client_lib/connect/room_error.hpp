// Why a room's session or the whole room ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::client {

struct RoomError {
  enum class Kind : uint8_t {
    Abandoned,               // the room no longer exists, or its command channel closed
    Connect,                 // the connect phase gave up
    ConnectionLost,          // the session's event stream ended
    Requested,               // a close command
    Gateway,                 // a gateway error raised as a room error
    Pool,                    // a session-level connection pool error
    Encode,                  // sending a call on the session failed
    Decode,                  // a server event failed to decode
    UnpackedUserData,        // the stored user data is not in packed form
    FilterRejectedUserData,  // the filter refused the own user data
    Datagram,                // a received datagram did not deserialise
    JoinTimeout,             // the session did not join within its limit
  };
  Kind kind = Kind::Abandoned;
  std::string text;  // the display text, complete

  const std::string& message() const { return text; }

  static RoomError abandoned() { return {Kind::Abandoned, "room has been abandoned"}; }
  static RoomError connect(std::string message) { return {Kind::Connect, std::move(message)}; }
  static RoomError connection_lost() { return {Kind::ConnectionLost, "connection lost"}; }
  static RoomError requested() { return {Kind::Requested, "room closed by user request"}; }
  static RoomError gateway(std::string_view gateway_error) {
    return {Kind::Gateway, "gateway failed with (" + std::string(gateway_error) + ")"};
  }
  static RoomError pool(std::string pool_error) { return {Kind::Pool, std::move(pool_error)}; }
  static RoomError encode(std::string encode_error) { return {Kind::Encode, std::move(encode_error)}; }
  static RoomError decode(std::string decode_error) { return {Kind::Decode, std::move(decode_error)}; }
  static RoomError unpacked_user_data() { return {Kind::UnpackedUserData, "user data not packed"}; }
  static RoomError filter_rejected_user_data() { return {Kind::FilterRejectedUserData, "filter rejected user data"}; }
  static RoomError join_timeout() { return {Kind::JoinTimeout, "join timeout"}; }
  static RoomError datagram(std::string_view datagram_error) {
    return {Kind::Datagram, "invalid datagram (" + std::string(datagram_error) + ")"};
  }
};

}  // namespace vorn::client
