// Sealing messages, user data and voice datagrams into their encrypted
// envelopes. Each procedure writes into a caller-supplied buffer of at least
// the bound given here and returns the number of bytes written. Without a
// sending key (encryption off) the input is copied unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "crypto/error.hpp"
#include "crypto/key_derivation.hpp"

namespace vorn::crypto {

constexpr size_t sealed_message_bound(size_t message_len) { return message_len + 35; }
constexpr size_t sealed_user_data_bound(size_t user_data_len) { return user_data_len + 72; }
constexpr size_t sealed_datagram_bound(size_t datagram_len) { return datagram_len + 34; }

// magic, 0x92, counter, bin(ciphertext + tag); the associated data runs from
// the magic through the bin header.
Result<size_t, CryptoError> seal_message(SendingKey* key, std::span<const uint8_t> message,
                                         std::span<uint8_t> out);

// magic, 0x93, bin8(salt), counter, bin(ciphertext + tag); the associated
// data runs from the magic through the bin header.
Result<size_t, CryptoError> seal_user_data(SendingKey* key, std::span<const uint8_t> user_data,
                                           std::span<uint8_t> out);

// `datagram` includes the session prefix, which is copied and not
// authenticated. Kinds 0 and 2 pass unchanged; kinds 1 and 3..127 keep their
// kind byte and header and seal the rest.
Result<size_t, CryptoError> seal_datagram(SendingKey* key, std::span<const uint8_t> datagram,
                                          std::span<uint8_t> out);

// The same, into a new buffer.
Result<std::vector<uint8_t>, CryptoError> seal_message(SendingKey* key, std::span<const uint8_t> message);
Result<std::vector<uint8_t>, CryptoError> seal_user_data(SendingKey* key, std::span<const uint8_t> user_data);
Result<std::vector<uint8_t>, CryptoError> seal_datagram(SendingKey* key, std::span<const uint8_t> datagram);

}  // namespace vorn::crypto
