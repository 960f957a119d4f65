// Access-key parsing and the strict Base64 decoders on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/access_key.hpp"
#include "common/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Views the fuzz bytes as text without copying them; the text need not be valid UTF-8.
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Strict decoding: whatever decodes has exactly one text form.
  if (auto bytes = vorn::base64::decode_standard(text); bytes && vorn::base64::encode_standard(*bytes) != text) {
    std::abort();
  }
  // The URL-safe alphabet is held to the same one-text-form rule as the standard one.
  if (auto bytes = vorn::base64::decode_url(text); bytes && vorn::base64::encode_url(*bytes) != text) std::abort();

  auto key = vorn::token::AccessKey::parse(text);
  if (!key) {
    // Any parse failure must be reported as InvalidKey; any other error kind aborts.
    if (key.error().kind != vorn::token::KeyError::Kind::InvalidKey) std::abort();
    return 0;
  }
  // A parsed key keeps its exact input text, with a 12-character key id and a 43-character public
  // key.
  if (key->text() != text || key->key_id().size() != 12 || key->public_key().size() != 43) std::abort();
  // Every parsed key must be able to sign a fixed claim set, and the token must parse back naming
  // the same key id.
  auto token = key->sign(R"({"uid":"u","rid":"r"})");
  if (!token) std::abort();
  auto parsed = vorn::token::parse(*token);
  if (!parsed || parsed->key_id != key->key_id()) std::abort();
  return 0;
}
