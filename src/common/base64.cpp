#include "common/base64.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>

namespace vorn::base64 {
namespace {

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_table(char c62, char c63) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<uint8_t>('A' + i)] = static_cast<uint8_t>(i);
    t[static_cast<uint8_t>('a' + i)] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<uint8_t>('0' + i)] = static_cast<uint8_t>(52 + i);
  t[static_cast<uint8_t>(c62)] = 62;
  t[static_cast<uint8_t>(c63)] = 63;
  return t;
}

constexpr auto kStandard = make_table('+', '/');
constexpr auto kUrlSafe = make_table('-', '_');

// Decodes `text`, which carries no padding, with `table`.
Result<std::vector<uint8_t>, DecodeError> decode_unpadded(std::string_view text,
                                                          const std::array<uint8_t, 256>& table) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t v = table[static_cast<uint8_t>(text[i])];
    if (v == kInvalid) {
      OPENSSL_cleanse(out.data(), out.size());
      const auto kind = text[i] == '=' ? DecodeError::Kind::InvalidPadding : DecodeError::Kind::InvalidCharacter;
      return fail(DecodeError{kind, i});
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // One character alone cannot make a byte. Left-over bits belong to no
  // byte; a canonical encoding leaves them zero.
  std::optional<DecodeError> error;
  if (text.size() % 4 == 1) {
    error = DecodeError{DecodeError::Kind::InvalidLength};
  } else if (acc != 0) {
    error = DecodeError{DecodeError::Kind::InvalidLastCharacter, text.size() - 1};
  }
  if (error) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(*error);
  }
  return out;
}

std::string encode_with_openssl(std::span<const uint8_t> bytes) {
  // EVP_EncodeBlock takes an int length; feed it whole 3-byte groups. It
  // writes straight into the result (no temporary copy of what may be a
  // secret); the terminating NUL it adds after each group lands on the
  // string's own terminator or is overwritten by the next group.
  constexpr size_t kChunk = size_t{3} << 20;
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  size_t in = 0;
  size_t written = 0;
  while (in < bytes.size()) {
    const size_t n = std::min(kChunk, bytes.size() - in);
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), bytes.data() + in,
                                    static_cast<int>(n));
    written += static_cast<size_t>(len);
    in += n;
  }
  return out;
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return fmt::format("invalid character at offset {}", offset);
    case Kind::InvalidLength:
      return "invalid length";
    case Kind::InvalidPadding:
      return "invalid padding";
    case Kind::InvalidLastCharacter:
      return fmt::format("invalid last character at offset {}", offset);
  }
  return "invalid encoding";
}

std::string encode_standard(std::span<const uint8_t> bytes) { return encode_with_openssl(bytes); }

std::string encode_url(std::span<const uint8_t> bytes) {
  std::string out = encode_with_openssl(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::vector<uint8_t>, DecodeError> decode_standard(std::string_view text) {
  if (text.size() % 4 != 0) return fail(DecodeError{DecodeError::Kind::InvalidLength});
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // A third `=`, or more or less padding than the last group needs.
  if ((!body.empty() && body.back() == '=') || (pad > 0 && 4 - body.size() % 4 != pad)) {
    return fail(DecodeError{DecodeError::Kind::InvalidPadding});
  }
  return decode_unpadded(body, kStandard);
}

Result<std::vector<uint8_t>, DecodeError> decode_url(std::string_view text) {
  return decode_unpadded(text, kUrlSafe);
}

}  // namespace vorn::base64
