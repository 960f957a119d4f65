/*
 * Tests the QUIC variable-length integer. write_var_int appends the shortest form, var_int_size
 * predicts its length, and decode_var_int reads any form, whether from a span or from a
 * BufferChain cursor.
 */
#include "common/varint.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/hex.hpp"

namespace vorn {
namespace {

using test::hex;

// RFC 9000 appendix A.1 examples, plus the boundaries of each length.
TEST(VarInt, EncodesShortestFormAndDecodesEveryForm) {
  const struct {
    uint64_t value;
    const char* bytes;
  } cases[] = {
      {37, "25"},
      {63, "3f"},
      {64, "4040"},
      {15293, "7bbd"},
      {16383, "7fff"},
      {16384, "80004000"},
      {494878333, "9d7f3e7d"},
      {1073741823, "bfffffff"},
      {1073741824, "c000000040000000"},
      {151288809941952652ull, "c2197c5eff14e88c"},
      {kMaxVarInt, "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(write_var_int(c.value, out).ok());
    EXPECT_EQ(out, hex(c.bytes)) << c.value;
    EXPECT_EQ(var_int_size(c.value), out.size());
    auto decoded = decode_var_int(std::span<const uint8_t>(out));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->first, c.value);
    EXPECT_EQ(decoded->second, out.size());
  }
  // A non-shortest form decodes too (RFC 9000: 0x4025 is 37).
  EXPECT_EQ(decode_var_int(std::span<const uint8_t>(hex("4025")))->first, 37u);

  std::vector<uint8_t> out{0xaa};
  // kMaxVarInt is 2^62 - 1, the most that 6 + 56 value bits can hold, so one more is refused and
  // out keeps only its original byte.
  auto too_large = write_var_int(kMaxVarInt + 1, out);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message(), "value too large for varint encoding");
  EXPECT_EQ(out.size(), 1u);

  // Incomplete: the cursor stays where it was.
  BufferChain chain;
  // The byte c2 announces an eight-byte form, but only three bytes are there.
  chain.push(Bytes(hex("c2197c")));
  ChainCursor c = chain.cursor();
  EXPECT_FALSE(decode_var_int(c).has_value());
  EXPECT_EQ(c.position(), 0u);
}

}  // namespace
}  // namespace vorn
