// Errors of the end-to-end encryption layer. Each is a value whose display
// text is its message; none ever carries key material.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/msgpack_io.hpp"
#include "common/result.hpp"

namespace vorn::crypto {

struct CryptoError {
  enum class Kind : uint8_t {
    InvalidFormat,         // malformed envelope or datagram
    UnexpectedEnd,         // input ends inside a MessagePack value
    RandomFailure,         // the secure random source failed
    AuthenticationFailed,  // the GCM tag did not verify
    Replayed,              // the replay window rejected the counter
    UnencryptedInEncryptedRoom,
    EncryptedInUnencryptedRoom,
    MissingPeerKey,
    BufferTooSmall,        // the caller's output buffer is below the documented bound
    CounterExhausted,      // a kind's counter reached its maximum: the sending key must be replaced
  };
  Kind kind;

  std::string_view message() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

// The failed result of an error of this kind.
inline Unexpected<CryptoError> failure(CryptoError::Kind kind) { return {CryptoError{kind}}; }

// Truncation becomes "unexpected end of data", any other read failure
// (wrong type, integer out of range) "invalid format".
CryptoError from_read_error(msgpack_io::ReadError error);

}  // namespace vorn::crypto
