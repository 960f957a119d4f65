/*
 * Maps each error kind to its fixed display text, and turns MessagePack read failures into the two
 * format-related kinds.
 */
#include "crypto/error.hpp"

namespace vorn::crypto {

std::string_view CryptoError::message() const {
  switch (kind) {
    case Kind::InvalidFormat: return "invalid format";
    case Kind::UnexpectedEnd: return "unexpected end of data";
    case Kind::RandomFailure: return "failed to get randomized value";
    case Kind::AuthenticationFailed: return "data authentication failed";
    case Kind::Replayed: return "data has been replayed, or is outside of the replay window";
    case Kind::UnencryptedInEncryptedRoom: return "received unecrypted data in an encrypted room";
    case Kind::EncryptedInUnencryptedRoom: return "received encrypted data in an unencrypted room";
    case Kind::MissingPeerKey: return "missing peer key to decrypt data";
    case Kind::BufferTooSmall: return "output buffer too small";
    case Kind::CounterExhausted: return "nonce counter exhausted";
  }
  // Reached only by a value outside the listed enumerators.
  return "crypto error";
}

CryptoError from_read_error(msgpack_io::ReadError error) {
  switch (error) {
    // Failing to read a marker or its data means the input ran out.
    case msgpack_io::ReadError::MarkerRead:
    case msgpack_io::ReadError::DataRead:
      return {CryptoError::Kind::UnexpectedEnd};
    case msgpack_io::ReadError::TypeMismatch:
    // A wrong type or an out-of-range integer falls through to "invalid format".
    case msgpack_io::ReadError::OutOfRange:
      break;
  }
  return {CryptoError::Kind::InvalidFormat};
}

}  // namespace vorn::crypto
