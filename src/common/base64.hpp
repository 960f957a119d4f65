// Base64 in the two forms the token format uses: the standard alphabet with
// canonical padding, and the URL-safe alphabet without padding.
//
// Decoding is strict: characters outside the alphabet, misplaced or missing
// padding and non-zero unused bits in the last character are all rejected,
// so every byte string has exactly one accepted text form. Error texts name
// offsets, never the offending characters (the input may be a secret).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn::base64 {

struct DecodeError {
  enum class Kind : uint8_t { InvalidCharacter, InvalidLength, InvalidPadding, InvalidLastCharacter };
  Kind kind = Kind::InvalidCharacter;
  size_t offset = 0;  // for InvalidCharacter and InvalidLastCharacter
  std::string message() const;
};

// Standard alphabet (`+`, `/`) with `=` padding to a multiple of 4 characters.
std::string encode_standard(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>, DecodeError> decode_standard(std::string_view text);

// URL-safe alphabet (`-`, `_`), no padding; `=` is rejected when decoding.
std::string encode_url(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>, DecodeError> decode_url(std::string_view text);

// Convenience for text payloads.
inline std::string encode_url(std::string_view text) {
  return encode_url(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace vorn::base64
