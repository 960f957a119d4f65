/*
 * Tests the standard and URL-safe base64 codecs: known RFC 4648 vectors, round trips over many
 * lengths, and strict decoding that rejects every non-canonical form with a specific message.
 * Standard text must be padded to a multiple of four; URL text must not be padded.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::base64 {
namespace {

// Each char converts to uint8_t modulo 256, so "\xfb" becomes 0xfb whether char is signed or not.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesBothAlphabets) {
  // RFC 4648 vectors, plus bytes that hit the two alphabet-specific symbols.
  const std::pair<std::string_view, std::string_view> standard[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (auto [plain, encoded] : standard) {
    EXPECT_EQ(encode_standard(bytes_of(plain)), encoded);
    auto decoded = decode_standard(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
  // 0xfb 0xff is chosen because it produces both alphabet-specific symbols, '+' '/' versus '-'
  // '_'.
  EXPECT_EQ(encode_url(bytes_of("\xfb\xff")), "-_8");
  EXPECT_EQ(encode_url(std::string_view("fo")), "Zm8");
  auto decoded = decode_url("-_8");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes_of("\xfb\xff"));
}

TEST(Base64, RoundTripsEveryLength) {
  std::vector<uint8_t> data;
  // Checks run before each push, so n = 0 covers empty input and the 70 lengths hit every
  // remainder modulo 3 many times.
  for (int n = 0; n < 70; ++n) {
    auto standard = decode_standard(encode_standard(data));
    auto url = decode_url(encode_url(data));
    ASSERT_TRUE(standard && url) << n;
    EXPECT_EQ(*standard, data);
    EXPECT_EQ(*url, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, StrictDecodingRejectsNonCanonicalText) {
  struct Case {
    std::string_view text;
    bool url;
    std::string_view message;
  };
  // URL decoding rejects any '='; a length of 1 modulo 4 is never valid; trailing bits that
  // padding would drop must be zero; the embedded NUL is kept by the explicit length.
  const Case cases[] = {
      {"Zg=", false, "invalid length"},
      {"Zg", false, "invalid length"},
      {"Zm9vY", true, "invalid length"},
      {"Zg==", true, "invalid padding"},
      {"Zm8=", true, "invalid padding"},
      {"Z===", false, "invalid padding"},
      {"====", false, "invalid padding"},
      {"Zm9v=g==", false, "invalid padding"},
      {"Zm9vY===", false, "invalid padding"},
      {"Zm8==", false, "invalid length"},
      {"Zm9vYg=a", false, "invalid padding"},
      {"Zh==", false, "invalid last character at offset 1"},
      {"Zm9=", false, "invalid last character at offset 2"},
      {"Zh", true, "invalid last character at offset 1"},
      {"Zm 9", false, "invalid character at offset 2"},
      {"-_8=", false, "invalid character at offset 0"},
      {"+/8", true, "invalid character at offset 0"},
      {"Zm9v\nA", true, "invalid character at offset 4"},
      {std::string_view("Zm\0v", 4), true, "invalid character at offset 2"},
  };
  for (const auto& c : cases) {
    auto decoded = c.url ? decode_url(c.text) : decode_standard(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace vorn::base64
