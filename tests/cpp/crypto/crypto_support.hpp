// Shared helpers for the crypto tests: fixed keys (no slow derivation), hex,
// and a sender/receiver pair whose receiving side has the sender established.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/key_derivation.hpp"
#include "crypto/peer_records.hpp"

namespace vorn::crypto::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline std::string hex(std::span<const uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline Bytes unhex(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  }
  return out;
}

// A master key made of one repeated byte: stands in for a password without
// the 600000-round derivation.
inline MasterKeyPtr fixed_master(uint8_t fill) {
  std::array<uint8_t, kKeySize> key{};
  key.fill(fill);
  return std::make_shared<const MasterKey>(key);
}

inline std::array<uint8_t, kSaltSize> fixed_salt(uint8_t fill) {
  std::array<uint8_t, kSaltSize> salt{};
  salt.fill(fill);
  return salt;
}

inline std::string error_text(const CryptoError& error) { return std::string(error.message()); }

// The error text of a result, or "ok" when there is none.
template <typename T>
std::string error_of(const Result<T, CryptoError>& result) {
  return result.ok() ? std::string("ok") : error_text(result.error());
}

// One sending peer and the receiving side of another, who has opened the
// sender's user data (so the sender is established there when both use the
// same master key).
struct Pair {
  static constexpr PeerId kSender = 7;

  explicit Pair(MasterKeyPtr sender_master, MasterKeyPtr receiver_master, uint8_t salt_fill = 0x11)
      : sender(SendingKey::with_salt(*sender_master, fixed_salt(salt_fill))),
        receiver(std::move(receiver_master)) {}
  explicit Pair(MasterKeyPtr master = fixed_master(0xA5)) : Pair(master, master) {}

  // Seals user data with the sending key and lets the receiver open it.
  Result<Bytes, CryptoError> exchange_user_data(std::span<const uint8_t> data) {
    auto sealed = seal_user_data(&sender, data);
    if (!sealed) return fail(sealed.error());
    return open_user_data(receiver, kSender, *sealed);
  }

  Bytes seal_dgram(std::span<const uint8_t> plain) {
    auto sealed = seal_datagram(&sender, plain);
    EXPECT_TRUE(sealed.ok()) << (sealed.ok() ? "" : error_text(sealed.error()));
    return sealed.ok() ? *sealed : Bytes{};
  }

  SendingKey sender;
  PeerRecords receiver;
};

// An audio datagram: prefix 0x00, kind 1, peer 0 with one position at the
// origin of channel 0, sequence 0x01020304, time point 5, payload "abc".
inline Bytes audio_datagram() {
  return bytes({0x00, 0x01, 0x00, 0x91, 0x90, 0x83, 0x01, 0xCE, 0x01, 0x02, 0x03, 0x04, 0x02, 0xCE,
                0x00, 0x00, 0x00, 0x05, 0x04, 0xC4, 0x03, 'a', 'b', 'c'});
}

}  // namespace vorn::crypto::testing
