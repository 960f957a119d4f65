/*
 * Tests msgpack_value: read decodes one value from a byte span, reports the bytes it consumed and
 * enforces limits on nesting depth and on elements in all, while to_json renders a value as JSON
 * text. measure reports a value's memory size and whether every map key has a text form, and
 * KeyText::of gives one key's text. Every failed read resets the consumed count to 0.
 */
#include "client_lib/room/msgpack_value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/codec/framing.hpp"
#include "support/hex.hpp"

namespace vorn::msgpack_value {
namespace {

using test::hex;

// Requires the read to use every byte; the placeholder results make a failing row show up in the
// comparison with the expected JSON.
std::string json_of(const std::vector<uint8_t>& bytes) {
  size_t consumed = 0;
  auto value = read(bytes, consumed);
  EXPECT_TRUE(value) << (value ? "" : value.error().message());
  if (!value) return "<unreadable>";
  EXPECT_EQ(consumed, bytes.size());
  auto json = to_json(*value);
  EXPECT_TRUE(json);
  return json ? *json : "<no json>";
}

TEST(MsgpackValue, ReadsEveryTypeAndWritesItAsJson) {
  struct Case {
    const char* bytes;
    const char* json;
  };
  // The expected texts show the rendering: integers of any width as decimals, floats keeping a
  // ".0", NaN as null, text as escaped JSON strings, non-UTF-8 text and bin as byte arrays,
  // extension values as [type,[bytes]] with a signed type, and maps as objects.
  const Case cases[] = {
      {"c0", "null"},
      {"c2", "false"},
      {"7f", "127"},
      {"e0", "-32"},
      {"d0 05", "5"},  // a positive value in a signed form is still an integer
      {"cf ffffffffffffffff", "18446744073709551615"},
      {"d3 8000000000000000", "-9223372036854775808"},
      {"ca 3fc00000", "1.5"},
      {"cb 3ff0000000000000", "1.0"},  // stays a float for the reader
      {"cb 7ff8000000000000", "null"},  // not finite
      {"a2 6869", "\"hi\""},
      {"a6 22 5c 0a 01 c3 a9", R"("\"\\\n\u0001é")"},
      {"a2 ff fe", "[255,254]"},  // text that is not UTF-8 is shown as its bytes
      {"c4 03 010203", "[1,2,3]"},
      {"d4 07 09", "[7,[9]]"},
      {"c7 02 fe 0102", "[-2,[1,2]]"},
      {"93 01 90 80", "[1,[],{}]"},
      // Integer keys become their decimal text; entries keep the wire order.
      {"83 a1 62 01 05 02 ff 03", R"({"b":1,"5":2,"-1":3})"},
      {"dc 0002 01 02", "[1,2]"},
      {"de 0001 a1 6b c0", R"({"k":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(hex(c.bytes)), c.json) << c.bytes;
}

TEST(MsgpackValue, ReadsOneValueAndReportsItsLength) {
  // The value ends before the last byte, which read leaves alone.
  const auto bytes = hex("82 a1 61 01 a1 62 c4 01 ff  c3");
  size_t consumed = 0;
  auto value = read(bytes, consumed);
  ASSERT_TRUE(value);
  EXPECT_EQ(consumed, 9u);
  size_t framed = 0;
  // Both read and codec::skip_object must agree on where the first value ends.
  ASSERT_EQ(codec::skip_object(bytes, framed), codec::SkipResult::Complete);
  EXPECT_EQ(consumed, framed);
}

TEST(MsgpackValue, RefusesTruncatedAndInvalidInput) {
  struct Case {
    const char* bytes;
    ReadError::Kind kind;
  };
  // Running out of bytes anywhere is Truncated, while the byte c1 is Invalid even inside an array.
  const Case cases[] = {
      {"", ReadError::Kind::Truncated},
      {"82 a1 61", ReadError::Kind::Truncated},
      {"cd 01", ReadError::Kind::Truncated},
      {"c4 05 0102", ReadError::Kind::Truncated},
      {"d8 01", ReadError::Kind::Truncated},
      // A huge declared count with nothing behind it: no huge allocation.
      {"dd ffffffff", ReadError::Kind::Truncated},
      {"df ffffffff 01", ReadError::Kind::Truncated},
      {"c1", ReadError::Kind::Invalid},
      {"92 01 c1", ReadError::Kind::Invalid},
  };
  for (const auto& c : cases) {
    // Starting at 99 shows that a failed read resets the count to 0.
    size_t consumed = 99;
    auto value = read(hex(c.bytes), consumed);
    ASSERT_FALSE(value) << c.bytes;
    EXPECT_EQ(value.error().kind, c.kind) << c.bytes;
    EXPECT_EQ(consumed, 0u);
  }
}

TEST(MsgpackValue, NestingIsLimitedTo1024Containers) {
  for (size_t depth : {size_t{1024}, size_t{1025}}) {
    // depth - 1 single-element array headers plus one empty array make exactly `depth` nested
    // containers.
    std::vector<uint8_t> bytes(depth - 1, 0x91);  // arrays of one element
    bytes.push_back(0x90);                       // the innermost one empty
    size_t consumed = 0;
    auto value = read(bytes, consumed);
    if (depth == 1024) {
      ASSERT_TRUE(value);
      // Writing is iterative: a deep value does not recurse.
      auto json = to_json(*value);
      ASSERT_TRUE(json);
      // Each container renders as one "[" and one "]", giving 2 * depth characters.
      EXPECT_EQ(json->size(), 2 * depth);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().kind, ReadError::Kind::DepthLimit);
    }
  }
}

TEST(MsgpackValue, ElementsInAllAreLimited) {
  // An array item and a map entry count one each, wherever they nest.
  struct Case {
    const char* bytes;
    size_t elements;  // what the value holds
  };
  const Case cases[] = {
      {"01", 0},
      {"93 01 02 03", 3},
      {"82 a1 61 01 a1 62 92 01 02", 4},  // {"a": 1, "b": [1, 2]}
      {"92 91 90 81 01 90", 4},           // [[[]], {1: []}]
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    size_t consumed = 0;
    // A limit equal to the value's element count passes, and one below it fails with ElementLimit;
    // the row with 0 elements has no lower limit to try.
    EXPECT_TRUE(read(bytes, consumed, kMaxDepth, c.elements)) << c.bytes;
    EXPECT_EQ(consumed, bytes.size()) << c.bytes;
    if (c.elements == 0) continue;
    auto refused = read(bytes, consumed, kMaxDepth, c.elements - 1);
    ASSERT_FALSE(refused) << c.bytes;
    EXPECT_EQ(refused.error().kind, ReadError::Kind::ElementLimit) << c.bytes;
    EXPECT_EQ(consumed, 0u);
  }
}

TEST(MsgpackValue, ALengthBeyondTheElementLimitIsRefusedBeforeItsItems) {
  // array32 announcing four billion items, followed by a few: refused at
  // the limit, without reserving for what the header claims.
  auto bytes = hex("dd ffffffff");
  bytes.resize(bytes.size() + 100, 0xc0);
  size_t consumed = 0;
  // A limit of 10 is below the header's count, so the read fails before any item is read.
  auto value = read(bytes, consumed, kMaxDepth, 10);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, ReadError::Kind::ElementLimit);
}

TEST(MsgpackValue, MapKeysOtherThanTextOrIntegersHaveNoJsonForm) {
  struct Case {
    const char* bytes;
    bool text_form;
  };
  // A map key of bin, array, boolean, float or non-UTF-8 text leaves the value without a JSON form
  // at any depth and under a repeated key; text and integer keys, the int64 minimum included, keep
  // it.
  const Case cases[] = {
      {"81 c4 01 00 01", false},
      {"81 91 01 01", false},
      {"81 c3 01", false},
      {"81 cb 3ff0000000000000 01", false},
      {"81 a1 ff 01", false},  // text, but not UTF-8
      {"92 01 81 a1 61 81 c0 01", false},  // deep inside
      {"81 a1 61 81 c0 01", false},
      {"82 a1 61 01 a1 61 81 c2 02", false},  // under a repeated key
      {"83 a1 61 01 05 02 d3 8000000000000000 03", true},
      {"92 c4 01 ff 81 a2 c3 a9 80", true},
  };
  for (const auto& c : cases) {
    size_t consumed = 0;
    auto value = read(hex(c.bytes), consumed);
    ASSERT_TRUE(value) << c.bytes;
    EXPECT_EQ(to_json(*value).ok(), c.text_form) << c.bytes;
    // measure has to agree with to_json on whether the keys have a text form.
    EXPECT_EQ(measure(*value).keys_have_text_form, c.text_form) << c.bytes;
  }
}

TEST(MsgpackValue, KeysAsTheApplicationSeesThem) {
  struct Case {
    Value key;
    std::optional<std::string> text;
  };
  // Text and integer keys have text, including the full range of 64-bit integers; non-UTF-8 text,
  // bin, nil and float keys have none.
  const Case cases[] = {
      {Value("k"), "k"},
      {Value(""), ""},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(uint64_t{0}), "0"},
      {Value("\xc3"), std::nullopt},
      {Value(Bin{0x61}), std::nullopt},
      {Value(Nil{}), std::nullopt},
      {Value(1.0), std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = KeyText::of(c.key);
    // value_or("-") labels the rows that expect no text.
    ASSERT_EQ(text.has_value(), c.text.has_value()) << c.text.value_or("-");
    if (text) {
      // A copy carries its digits with it.
      const KeyText copy = *text;
      EXPECT_EQ(copy.view(), *c.text);
    }
  }
}

TEST(MsgpackValue, MeasureCountsNodesAndBuffers) {
  const Value megabyte(Bin(1 << 20, 7));
  // A node counts sizeof(Value) plus its buffer, so one megabyte of bin measures at least 1 MiB
  // plus one Value.
  EXPECT_GE(measure(megabyte).bytes, (1u << 20) + sizeof(Value));
  Array nils(1000, Value(Nil{}));
  const Value array(std::move(nils));
  // 1000 elements plus the array's own node make 1001 Values; the upper bound leaves 4096 bytes of
  // slack.
  EXPECT_GE(measure(array).bytes, 1001 * sizeof(Value));
  EXPECT_LT(measure(array).bytes, 1001 * sizeof(Value) + 4096);
  Map entries;
  entries.push_back(MapEntry{Value(std::string(100, 'k')), Value(Array{Value(Bin(50, 1))})});
  const Value map(std::move(entries));
  // The lower bound adds the map's Value, one MapEntry, the 100-byte key, the Value inside the
  // array, and the 50 bin bytes.
  EXPECT_GE(measure(map).bytes, sizeof(Value) + sizeof(MapEntry) + 100 + sizeof(Value) + 50);
}

}  // namespace
}  // namespace vorn::msgpack_value
