#include "common/h3/qpack.hpp"

#include <gtest/gtest.h>

#include "transport/h3_test_util.hpp"

namespace vorn::h3 {
namespace {

using test::hex;

std::vector<uint8_t> encode(const HeaderSection& section) {
  std::vector<uint8_t> out;
  encode_field_section(section, out);
  return out;
}

Result<HeaderSection, QpackError> decode(const std::vector<uint8_t>& bytes) {
  return decode_field_section(std::span<const uint8_t>(bytes));
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Qpack, Rfc9204LiteralWithNameReferenceExample) {
  // RFC 9204 Appendix B.1: ":path: /index.html" against the static table.
  const auto bytes = hex("0000 510b 2f69 6e64 6578 2e68 746d 6c");
  auto section = decode(bytes);
  ASSERT_TRUE(section.ok()) << section.error().message();
  EXPECT_EQ(section->pseudo.path, "/index.html");
  EXPECT_TRUE(section->fields.empty());

  HeaderSection same;
  same.pseudo.path = "/index.html";
  EXPECT_EQ(encode(same), bytes);
}

TEST(Qpack, Rfc9204DynamicTableExamplesAreNotSupported) {
  // A prefix announcing dynamic table entries, as in RFC 9204 Appendix B.2
  // ("0381 10 11") and the later examples.
  for (const char* bytes : {"0381 10 11", "0500 80 c1 81", "0200 80"}) {
    auto r = decode(hex(bytes));
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.error().message(), "not supported") << bytes;
  }
}

TEST(Qpack, WebTransportConnectRequestEncoding) {
  HeaderSection request;
  request.pseudo.method = "CONNECT";
  request.pseudo.scheme = "https";
  request.pseudo.authority = ".";
  request.pseudo.path = "/x";
  request.pseudo.protocol = "webtransport";
  request.fields.append("origin", "null");
  const auto bytes = encode(request);
  EXPECT_EQ(bytes, cat({hex("0000"),
                        hex("cf"),                   // :method CONNECT, static 15
                        hex("d7"),                   // :scheme https, static 23
                        hex("50 01 2e"),             // :authority (static 0) "."
                        hex("51 02 2f78"),           // :path (static 1) "/x"
                        hex("27 02"),                // literal name of 9 bytes
                        hex("3a70726f746f636f6c"),   // ":protocol"
                        hex("0c"),                   // 12-byte value
                        hex("776562747261 6e73706f7274"),  // "webtransport"
                        hex("5f 4b 04 6e756c6c")}));  // origin (static 90) "null"
  auto back = decode(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, request);
}

TEST(Qpack, FieldsRoundTripInOrderWithRepeatedNames) {
  HeaderSection s;
  s.pseudo.status = "421";
  s.fields.append("set-cookie", "a=1");
  s.fields.append("x-custom-header-with-a-long-name", std::string(300, 'v'));
  s.fields.append("set-cookie", "b=2");
  s.fields.append("content-type", "application/json");
  auto back = decode(encode(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->fields.get("set-cookie"), "a=1");
  EXPECT_EQ(back->fields.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_FALSE(back->fields.get("missing").has_value());
}

TEST(Qpack, HuffmanDecodesTheRfc7541Examples) {
  const struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
      {"a8eb 1064 9cbf", "no-cache"},
      {"25a8 49e9 5ba9 7d7f", "custom-key"},
      {"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
      {"6402", "302"},
      {"aec3 771a 4b", "private"},
      {"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
      {"9bd9 ab", "gzip"},
      {"94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 "
       "3d50 07",
       "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(huffman_decode(hex(c.hex)), std::optional<std::string>(c.text)) << c.text;
  }
  // Invalid: zero padding, padding of 8 bits or more, an encoded EOS.
  for (const char* bad : {"00", "ffff", "f1e3 c2e5 f23a 6ba0 ab90 f4ff ff", "ffff fffc"}) {
    EXPECT_FALSE(huffman_decode(hex(bad)).has_value()) << bad;
  }
}

TEST(Qpack, HuffmanCodedNamesAndValuesDecode) {
  const auto bytes = cat({hex("0000"),
                          hex("2f 01 25a8 49e9 5ba9 7d7f"),        // literal name, H, 8 bytes: "custom-key"
                          hex("89 25a8 49e9 5bb8 e8b4 bf"),        // value, H, 9 bytes: "custom-value"
                          hex("50 8c f1e3 c2e5 f23a 6ba0 ab90 f4ff")});  // :authority "www.example.com"
  auto s = decode(bytes);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->fields.get("custom-key"), "custom-value");
  EXPECT_EQ(s->pseudo.authority, "www.example.com");
}

TEST(Qpack, MalformedInputFailsWithTheRightKind) {
  using K = QpackError::Kind;
  const struct {
    std::vector<uint8_t> bytes;
    K kind;
  } cases[] = {
      {hex(""), K::UnexpectedEnd},
      {hex("00"), K::UnexpectedEnd},
      {hex("ff 01 00"), K::NotSupported},                 // Required Insert Count 256
      {hex("0000 ff 24"), K::Malformed},                  // static index 99
      {hex("0000 5f 54 00"), K::Malformed},               // name reference to static index 99
      {hex("0000 80"), K::NotSupported},                  // indexed, dynamic table
      {hex("0000 41 00"), K::NotSupported},               // name reference, dynamic table
      {hex("0000 10"), K::NotSupported},                  // post-base indexed
      {hex("0000 00 00"), K::NotSupported},               // post-base name reference
      {hex("0000 51 05 2f"), K::UnexpectedEnd},           // value cut short
      {hex("0000 c0 ff"), K::UnexpectedEnd},              // ... and a lone continuation start
      {hex("0000 51 7f"), K::UnexpectedEnd},              // length continuation missing
      {hex("0000 51 7f ffffffffffffffffffff 01"), K::Malformed},  // length beyond 64 bits
      {hex("0000 51 82 0000"), K::Malformed},             // Huffman value: zero padding
      {hex("0000 22 3a78 00"), K::Malformed},             // unknown pseudo-header ":x"
      {hex("0000 d1 d1"), K::RepeatedPseudoHeader},       // :method GET twice
      {hex("0000 23 582d41 00"), K::InvalidHeaderName},   // upper case "X-A"
      {hex("0000 20 00"), K::InvalidHeaderName},          // empty name
      {hex("0000 23 612062 00"), K::InvalidHeaderName},   // "a b"
      {hex("0000 5f 4b 02 610a"), K::InvalidHeaderValue},  // origin: "a\n"
      {hex("0000 5f 4b 01 7f"), K::InvalidHeaderValue},
      {hex("0000 51 02 c328"), K::InvalidEncoding},      // :path with invalid UTF-8
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.error().kind, c.kind) << testing::PrintToString(c.bytes) << " gave " << r.error().message();
  }
  // Header values may carry a tab and bytes above 0x7f.
  auto ok = decode(hex("0000 5f 4b 03 09 c3 a9"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->fields.get("origin"), "\t\xc3\xa9");
}

TEST(Qpack, ErrorTexts) {
  using K = QpackError::Kind;
  EXPECT_EQ((QpackError{K::Malformed}).message(), "malformed");
  EXPECT_EQ((QpackError{K::UnexpectedEnd}).message(), "unexpected end");
  EXPECT_EQ((QpackError{K::NotSupported}).message(), "not supported");
  EXPECT_EQ((QpackError{K::RepeatedPseudoHeader}).message(), "repeated pseudo-header");
  auto r = decode(hex("0000 51 03 2f c328"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid utf-8 sequence of 1 bytes from index 1");
}

}  // namespace
}  // namespace vorn::h3
