/*
 * Tests that utf8_error names the first invalid or incomplete sequence by its length and start
 * index, and that is_valid_utf8 agrees with it.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/hex.hpp"

namespace vorn {
namespace {

using test::hex;

TEST(Utf8, ReportsTheFirstFault) {
  // Overlong, surrogate and above-U+10FFFF sequences are reported as one bad byte at their lead,
  // while e2 82 41 fails at its third byte and reports two.
  const struct {
    const char* hex;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"", nullptr},
      {"41 c3a9 e282ac f09f9880", nullptr},
      {"80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"41 c0 80", "invalid utf-8 sequence of 1 bytes from index 1"},       // overlong
      {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},         // surrogate
      {"f4 90 80 80", "invalid utf-8 sequence of 1 bytes from index 0"},    // above U+10FFFF
      {"e2 82 41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"41 e2 82", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.hex);
    auto e = utf8_error(bytes);
    EXPECT_EQ(is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}), c.error == nullptr) << c.hex;
    if (c.error) {
      EXPECT_EQ(e, std::optional<std::string>(c.error)) << c.hex;
    } else {
      // gtest evaluates the streamed text only when the expectation fails, so *e is read only when
      // e holds a value.
      EXPECT_FALSE(e.has_value()) << c.hex << ": " << *e;
    }
  }
}

}  // namespace
}  // namespace vorn
