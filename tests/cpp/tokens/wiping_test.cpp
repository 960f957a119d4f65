// The access key and its decoded bytes must not stay behind in freed memory:
// not after parsing (valid or not), not after generating, not once the key
// is dropped.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/access_key.hpp"
#include "support/freed_memory.hpp"

namespace vorn::token {
namespace {

// Bytes 1..31 = 0x01..0x1f, check byte 0x5c.
constexpr std::string_view kKeyText = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c";
constexpr std::array<uint8_t, 16> kSeedPiece = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                                0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11};

// Fills the key's 31 random bytes with 0x01..0x1f, so it is kKeyText.
Result<void, RandomError> known_fill(std::span<uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return {};
}

TEST(Wiping, AccessKeyLeavesNothingInFreedMemory) {
  std::string bad_check(kKeyText);
  bad_check[42] = 'd';  // check byte 0x5d
  std::string bad_last(kKeyText);
  bad_last[43] = '-';  // fails after all 32 bytes are decoded
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"valid key parsed and dropped", [] { ASSERT_TRUE(AccessKey::parse(kKeyText).ok()); }},
      {"wrong check byte", [&] { ASSERT_FALSE(AccessKey::parse(bad_check).ok()); }},
      {"invalid last character", [&] { ASSERT_FALSE(AccessKey::parse(bad_last).ok()); }},
      {"generated and dropped",
       [] {
         auto key = AccessKey::generate(known_fill);
         ASSERT_TRUE(key.ok());
         ASSERT_EQ(key->text(), kKeyText);
       }},
      {"moved, copied and assigned",
       [] {
         auto parsed = AccessKey::parse(kKeyText);
         ASSERT_TRUE(parsed.ok());
         std::optional<AccessKey> moved(std::move(parsed).value());
         AccessKey copy = *moved;
         copy = *AccessKey::generate(known_fill);
         moved.reset();
       }},
  };
  for (const auto& [name, run] : cases) {
    vorn::test::FreedMemoryWatch watch({vorn::test::as_bytes(kKeyText.substr(4, 24)), kSeedPiece});
    run();
    EXPECT_EQ(watch.hits(), 0u) << name;
  }
}

}  // namespace
}  // namespace vorn::token
