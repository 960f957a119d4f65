/*
 * Pins down the MessagePack codec at the byte level. Encoding hello messages, calls and JsonValues
 * must produce exact wire bytes, and it refuses over-deep or over-large output without writing
 * anything. Decoding hello responses accepts both named and indexed forms and reports fixed error
 * texts. MsgPackBytesDecoder takes one complete object at a time from a BufferChain, leaves
 * partial objects in place, and enforces a per-object size limit using headers alone. The JSON
 * readers build Call, HelloRoom and UserData values. The helpers fs, cat and hex assemble expected
 * bytes, and map_keys reads the keys of an encoded map back in wire order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codec/framing.hpp"
#include "common/codec/json_reader.hpp"
#include "common/codec/reader.hpp"
#include "common/codec/writer.hpp"
#include "common/msgpack_io.hpp"
#include "support/hex.hpp"

namespace vorn::codec {
namespace {

using test::hex;

// A fixstr: marker and text.
std::vector<uint8_t> fs(std::string_view s) {
  std::vector<uint8_t> out(1 + s.size());
  // The fixstr marker holds the length in its low five bits, so this helper is only meant for
  // strings shorter than 32 bytes.
  out[0] = static_cast<uint8_t>(0xa0 | s.size());
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <typename M>
std::vector<uint8_t> packed(const M& message) {
  std::vector<uint8_t> out;
  auto r = encode(message, out);
  // Reports the encoder's message here; the test goes on with whatever bytes were written.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return out;
}

// Keys of the map at the front of `bytes`, in wire order.
std::vector<std::string> map_keys(std::span<const uint8_t> bytes) {
  msgpack_io::Reader r(bytes);
  std::vector<std::string> keys;
  // Stops at the first part it cannot read and returns the keys found so far, skipping every
  // value.
  auto len = r.read_map_len();
  if (!len) return keys;
  for (uint32_t i = 0; i < *len; ++i) {
    auto k = r.read_str();
    if (!k) return keys;
    keys.emplace_back(k->begin(), k->end());
    if (!r.skip_value()) return keys;
  }
  return keys;
}

JsonValue as_json(const std::vector<uint8_t>& bytes) { return JsonValue::from_msgpack(bytes); }

Call call_of(std::string_view json) {
  auto c = call_from_json(json);
  EXPECT_TRUE(c.ok()) << json << ": " << c.error().message();
  // A default Call lets the test continue after the parse failure has been reported.
  return c.ok() ? *c : Call{};
}

// ---- Encoding ----

TEST(CodecEncode, HelloRoomWithOnlyATokenIsAOneEntryMap) {
  HelloRoom hello;
  hello.token = "tok";
  // 0x81 is a one-entry fixmap: the outer map names the variant Room, and the inner map holds only
  // the token.
  EXPECT_EQ(packed(BidiHello{hello}), cat({hex("81"), fs("Room"), hex("81"), fs("token"), fs("tok")}));
}

TEST(CodecEncode, HelloRoomWritesEveryGivenFieldInDeclarationOrder) {
  HelloRoom hello;
  hello.token = "tok";
  hello.room_id = "room";
  hello.user_data = UserData::from_bytes({1, 2});
  hello.parameters = {{"a", 1}};
  hello.channel_masks = {{0, 3}, {7, 1}};
  hello.positions = {Position{24, -16, 0, 3}};
  hello.platform_identifiers = {"py"};
  const auto bytes = packed(hello);
  // Keys come out in the fields' declaration order, not sorted.
  EXPECT_EQ(map_keys(bytes), (std::vector<std::string>{"token", "room_id", "user_data", "parameters", "channel_masks",
                                                        "positions", "platform_identifiers"}));
  const JsonValue v = as_json(bytes);
  // User data given as bytes is written as MessagePack binary.
  EXPECT_EQ(v["user_data"], JsonValue::binary({1, 2}));
  EXPECT_EQ(v["channel_masks"], JsonValue::parse("[[0,3],[7,1]]"));
  EXPECT_EQ(v["positions"], JsonValue::parse(R"([{"x":{"bits":24},"y":{"bits":-16},"z":{"bits":0},"channel":3}])"));
  EXPECT_EQ(v["parameters"], JsonValue::parse(R"({"a":1})"));
}

TEST(CodecEncode, UserDataIsOmittedOnlyAsAnEmptyByteString) {
  HelloRoom hello;
  hello.token = "t";
  hello.user_data = UserData::from_bytes({});
  // Empty byte user data is the only form that is left out of the map.
  EXPECT_EQ(map_keys(packed(hello)), std::vector<std::string>{"token"});
  for (const char* value : {"{}", "\"\"", "null", "[]"}) {
    hello.user_data = UserData::from_value(JsonValue::parse(value));
    // User data from JSON is always written, even when it is null, an empty string, an empty map
    // or an empty array.
    EXPECT_EQ(map_keys(packed(hello)), (std::vector<std::string>{"token", "user_data"})) << value;
  }
}

TEST(CodecEncode, PositionCoordinatesAreBitsMaps) {
  HelloRoom hello;
  hello.token = "t";
  // Coordinates are stored as bits, each one the coordinate times 16; channel 2 is kept as given.
  auto p = Position::from_coordinates(1.5, 0, -0.0625, 2);
  ASSERT_TRUE(p.ok());
  hello.positions = {*p};
  const auto bytes = packed(hello);
  const auto x = cat({fs("x"), hex("81"), fs("bits"), hex("18")});   // 1.5 * 16 = 24
  const auto z = cat({fs("z"), hex("81"), fs("bits"), hex("ff")});   // -1
  // Searched as substrings because the position map sits inside the larger hello map.
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), x.begin(), x.end()), bytes.end());
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), z.begin(), z.end()), bytes.end());
}

TEST(CodecEncode, IntegersUseTheSmallestForm) {
  const struct {
    int64_t value;
    const char* bytes;
  } signed_cases[] = {
      {0, "00"},          {127, "7f"},          {128, "cc80"},        {200, "ccc8"},
      {256, "cd0100"},    {65536, "ce00010000"}, {-1, "ff"},          {-32, "e0"},
      {-33, "d0df"},      {-129, "d1ff7f"},     {-32769, "d2ffff7fff"},
  };
  for (const auto& c : signed_cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(encode(JsonValue(c.value), out).ok());
    EXPECT_EQ(out, hex(c.bytes)) << c.value;
  }
  // A peer id of 200 is uint8, a label of -1 a negative fixint.
  EXPECT_EQ(packed(UniHello{HelloSocket{200, 5, -1}}),
            cat({hex("81"), fs("Socket"), hex("83"), fs("address"), hex("ccc8"), fs("priority"), hex("05"),
                 fs("label"), hex("ff")}));
  // Extreme values survive the round trip: an address of 2^53 and INT32_MIN for the priority.
  const auto big = packed(UniHello{HelloSocket{uint64_t{1} << 53, INT32_MIN, INT32_MAX}});
  EXPECT_EQ(as_json(big)["Socket"]["address"], uint64_t{1} << 53);
  EXPECT_EQ(as_json(big)["Socket"]["priority"], INT32_MIN);
}

TEST(CodecEncode, JsonValuesTranslateOneToOne) {
  std::vector<uint8_t> out;
  // 0x97 opens an array of seven. 1.5 becomes float64 (0xcb), -5 a negative fixint (0xfb), and the
  // largest uint64 value becomes 0xcf.
  ASSERT_TRUE(encode(JsonValue::parse(R"([1.5, null, true, -5, 18446744073709551615, "hi", {"k": []}])"), out).ok());
  EXPECT_EQ(out, cat({hex("97 cb3ff8000000000000 c0 c3 fb cfffffffffffffffff"), fs("hi"), hex("81"), fs("k"),
                      hex("90")}));
  out.clear();
  // Forty bytes is too long for a fixstr, so the encoder uses str8: a 0xd9 marker, one length byte
  // and the text, 42 bytes in all.
  ASSERT_TRUE(encode(JsonValue(std::string(40, 'a')), out).ok());
  EXPECT_EQ(out.size(), 42u);
  EXPECT_EQ(out[0], 0xd9);
}

TEST(CodecEncode, CallsHaveTheirWireForms) {
  // 300 does not fit in uint8, so it is written as uint16 0x012c.
  EXPECT_EQ(packed(call_of(R"({"Ping": {"id": 300}})")),
            cat({hex("81"), fs("Ping"), hex("81"), fs("id"), hex("cd012c")}));
  // Fields missing from the JSON are still written with their defaults, an empty peer_ids array
  // (0x90) and reset false (0xc2), while ChangeSelf writes only the fields it was given.
  EXPECT_EQ(packed(call_of(R"({"SendMessage": {"message": {"text": "hi"}}})")),
            cat({hex("81"), fs("SendMessage"), hex("82"), fs("peer_ids"), hex("90"), fs("message"), hex("81"),
                 fs("text"), fs("hi")}));
  EXPECT_EQ(packed(call_of(R"({"SetChannelMasks": {"masks": [[0, 1]]}})")),
            cat({hex("81"), fs("SetChannelMasks"), hex("82"), fs("masks"), hex("91 92 00 01"), fs("reset"),
                 hex("c2")}));
  EXPECT_EQ(packed(call_of(R"({"ChangeSelf": {"tags": ["a"]}})")),
            cat({hex("81"), fs("ChangeSelf"), hex("81"), fs("tags"), hex("91"), fs("a")}));
  // Tags left as nullopt are omitted, and byte user data becomes bin8 0xc4 0x01 0xc3.
  Call packed_change{ChangeSelf{PeerChange{UserData::from_bytes({0xc3}), std::nullopt, Parameters{{"p", true}}}}};
  EXPECT_EQ(packed(packed_change), cat({hex("81"), fs("ChangeSelf"), hex("82"), fs("user_data"), hex("c401c3"),
                                        fs("parameters"), hex("81"), fs("p"), hex("c3")}));
}

TEST(CodecEncode, NestingBeyondTheLimitFailsAndWritesNothing) {
  auto nested = [](size_t depth) {
    // Depth n gives n nested arrays, each encoded as a single array-header byte.
    return JsonValue::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  std::vector<uint8_t> out{0x42};
  ASSERT_TRUE(encode(nested(kMaxDepth), out).ok());
  // The existing byte 0x42 stays, followed by one byte for each nesting level.
  EXPECT_EQ(out.size(), 1 + kMaxDepth);
  out = {0x42};
  auto deep = encode(nested(kMaxDepth + 1), out);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind, EncodeError::Kind::Framing);
  EXPECT_EQ(deep.error().message(), "depth limit exceeded");
  // The failed encode leaves out exactly as it was, with no partial output.
  EXPECT_EQ(out, std::vector<uint8_t>{0x42});
  // Inside a message the wrappers count too.
  Call call{SendMessage{{}, UserData::from_value(nested(kMaxDepth))}};
  // The value alone is at the limit, but the Call, variant and message wrappers add levels and
  // push it over.
  EXPECT_FALSE(encode(call, out).ok());
  EXPECT_EQ(out, std::vector<uint8_t>{0x42});
}

TEST(CodecEncode, CallsAboveTheRoomMessageLimitAreRefusedAndWriteNothing) {
  // SendMessage with a bin32 payload: 1 + 12 + 1 + 9 + 1 + 8 + 5 = 37 bytes besides the payload.
  constexpr size_t kOverhead = 37;
  auto call_of_size = [](size_t total) {
    // The payload is sized so that the whole encoded call is exactly `total` bytes.
    return Call{SendMessage{{}, UserData::from_bytes(std::vector<uint8_t>(total - kOverhead, 0x61))}};
  };
  std::vector<uint8_t> out{0x42};
  // A call of exactly the limit is accepted.
  ASSERT_TRUE(encode(call_of_size(kMaxRoomMessageSize), out).ok());
  EXPECT_EQ(out.size(), 1 + kMaxRoomMessageSize);

  out = {0x42};
  auto too_large = encode(call_of_size(kMaxRoomMessageSize + 1), out);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind, EncodeError::Kind::TooLarge);
  // The figures are the limit plus one and the limit itself.
  EXPECT_EQ(too_large.error().message(), "message of 1048577 bytes exceeds the limit of 1048576 bytes");
  EXPECT_EQ(out, std::vector<uint8_t>{0x42});
}

// ---- Decoding ----

TEST(CodecDecode, BidiHelloResponseForms) {
  using R = BidiHelloResponse;
  const R ok{R::Ok{}};
  const R rejected{R::Rejected{"full"}};
  const struct {
    std::vector<uint8_t> bytes;
    R expected;
  } cases[] = {
      {cat({hex("81"), fs("Ok"), hex("80")}), ok},
      {cat({hex("81"), fs("Ok"), hex("81"), fs("extra"), hex("92 01 02")}), ok},  // keys are skipped
      {cat({hex("81 00 90")}), ok},                                                 // by index, as an array
      {cat({hex("81"), fs("Rejected"), hex("81"), fs("message"), fs("full")}), rejected},
      {cat({hex("81 c4 08"), hex("52656a6563746564"), hex("81 00"), fs("full")}), rejected},  // bin name, field index
      {cat({hex("81 01 91"), fs("full")}), rejected},
      {cat({hex("81"), fs("Rejected"), hex("82"), fs("x"), hex("c0"), fs("message"), fs("full")}), rejected},
  };
  for (const auto& c : cases) {
    auto r = decode_bidi_hello_response(c.bytes);
    // PrintToString shows the failing input bytes in the report.
    ASSERT_TRUE(r.ok()) << testing::PrintToString(c.bytes) << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(CodecDecode, BidiHelloResponseFailures) {
  const struct {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {cat({hex("81"), fs("Maybe"), hex("80")}), "unknown variant `Maybe`, expected one of `Ok`, `Rejected`"},
      {cat({hex("81"), fs("Rejected"), hex("80")}), "missing field `message`"},
      {cat({hex("81"), fs("Rejected"), hex("82"), fs("message"), fs("a"), fs("message"), fs("b")}),
       "duplicate field `message`"},
      {cat({hex("81"), fs("Rejected"), hex("81"), fs("message"), hex("05")}), "invalid type: integer, expected a string"},
      {cat({hex("82"), fs("Ok"), hex("80"), fs("Rejected"), hex("80")}), "invalid length 2, expected map with a single key"},
      {fs("Ok"), "invalid type: string, expected enum BidiHelloResponse"},
      {hex("81 05 80"), "invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {cat({hex("81"), fs("Rejected"), hex("81"), fs("message"), hex("a2 c328")}),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {cat({hex("81"), fs("Rejected"), hex("81"), fs("message")}), "failed to read MessagePack marker"},
  };
  for (const auto& c : cases) {
    auto r = decode_bidi_hello_response(c.bytes);
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(CodecDecode, UniHelloRoundTripsAndRejectsOtherVariants) {
  // The address has bits set above bit 21 so that the wide-integer path is covered too.
  const UniHello hello{HelloSocket{(uint64_t{7} << 21) | 3, -5, 1234567}};
  auto back = decode_uni_hello(packed(hello));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, hello);

  auto other = decode_uni_hello(cat({hex("81"), fs("Stream"), hex("80")}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "unknown variant `Stream`, expected `Socket`");
  // The indexed form gives priority as uint32 0x80000000, one past INT32_MAX, so the conversion
  // fails.
  auto range = decode_uni_hello(cat({hex("81 00 93 01"), hex("ce80000000"), hex("00")}));
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().message(), "out of range integral type conversion attempted");
  // Fields are required: a Socket with only an address lacks priority.
  auto missing = decode_uni_hello(cat({hex("81"), fs("Socket"), hex("81"), fs("address"), hex("01")}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `priority`");
}

// ---- Framing ----

BufferChain chain_of(std::initializer_list<std::vector<uint8_t>> chunks) {
  BufferChain chain;
  // Each list element becomes its own chunk in the chain.
  for (const auto& c : chunks) chain.push(Bytes(c));
  return chain;
}

TEST(CodecFraming, TwoMessagesInOneChunkComeOutSeparately) {
  const auto a = packed(UniHello{HelloSocket{1, 2, 3}});
  const auto b = cat({hex("81"), fs("Ok"), hex("80")});
  BufferChain buffer = chain_of({cat({a, b})});
  // The argument is the per-object size limit.
  MsgPackBytesDecoder decoder(kMaxRoomMessageSize);
  auto first = decoder.decode(buffer);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, Bytes(a));
  auto second = decoder.decode(buffer);
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(**second, Bytes(b));
  // With the buffer drained, decode succeeds but yields nothing.
  auto none = decoder.decode(buffer);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(CodecFraming, AMessageSplitOverThreeChunksComesOutOnceAfterTheThird) {
  HelloRoom hello;
  hello.token = std::string(300, 't');  // a str16 whose length field is split below
  hello.platform_identifiers = {"a", "b"};
  const auto bytes = packed(BidiHello{hello});
  const size_t cuts[] = {14, 15, bytes.size()};  // after the str16 marker, inside its length
  BufferChain buffer;
  MsgPackBytesDecoder decoder(kMaxRoomMessageSize);
  size_t from = 0;
  for (size_t i = 0; i < 3; ++i) {
    buffer.push(Bytes(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(cuts[i]))));
    from = cuts[i];
    auto r = decoder.decode(buffer);
    ASSERT_TRUE(r.ok());
    if (i < 2) {
      EXPECT_FALSE(r->has_value());
      // The decoder consumes nothing until the whole object is present, so the buffer still holds
      // every byte pushed so far.
      EXPECT_EQ(buffer.size(), cuts[i]) << "an incomplete object stays in the buffer";
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, Bytes(bytes));
      // The finished object is taken out entirely.
      EXPECT_TRUE(buffer.empty());
    }
  }
}

TEST(CodecFraming, TruncatedObjectsWaitAndTheReservedMarkerFails) {
  // A two-entry fixmap with only its first key present has to wait for more bytes.
  BufferChain truncated = chain_of({hex("82 a1 61")});
  MsgPackBytesDecoder decoder(kMaxRoomMessageSize);
  auto r = decoder.decode(truncated);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(truncated.size(), 3u);

  // 0xc1 is the one marker MessagePack never uses, so decoding fails at once.
  BufferChain invalid = chain_of({hex("c1 00")});
  MsgPackBytesDecoder other(kMaxRoomMessageSize);
  auto bad = other.decode(invalid);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, DecodeError::Kind::InvalidData);
  // The failure leaves the invalid bytes in the buffer.
  EXPECT_EQ(invalid.size(), 2u);
}

TEST(CodecFraming, AnnouncedLengthsBeyondTheLimitFailBeforeTheirBytesArrive) {
  constexpr size_t kLimit = 64;
  // Each buffer holds headers only. The object they start is too large when
  // the header bytes, the announced data and one byte per element still to
  // come exceed the limit; otherwise the decoder waits for more.
  const struct {
    const char* bytes;
    bool too_large;
  } cases[] = {
      {"c6 ffffffff", true},     // bin32 of 4 GiB
      {"db 0000003c", true},     // str32: 5 + 60
      {"c4 3f", true},           // bin8: 2 + 63
      {"c4 3e", false},          // bin8: 2 + 62, exactly the limit
      {"dd 00000040", true},     // array32: 5 + 64 elements
      {"dc 003b", false},        // array16: 3 + 59 elements
      {"df 00000020", true},     // map32: 5 + 32 keys and 32 values
      {"c9 0000003b", true},     // ext32: 5 + type byte + 59
      {"92 c5 003e", true},      // bin16 of 62 in an array still waiting for its second element
      {"9f 9f 9f 9f 9f", true},  // nested counts adding up
  };
  for (const auto& c : cases) {
    BufferChain buffer = chain_of({hex(c.bytes)});
    MsgPackBytesDecoder decoder(kLimit);
    // The decision rests on the header bytes alone; none of the announced data is present.
    auto r = decoder.decode(buffer);
    if (!c.too_large) {
      ASSERT_TRUE(r.ok()) << c.bytes;
      EXPECT_FALSE(r->has_value()) << c.bytes;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error().kind, DecodeError::Kind::TooLarge) << c.bytes;
    EXPECT_EQ(r.error().message(), "MessagePack object larger than the limit of 64 bytes");
  }

  // An object of exactly the limit is returned, also when it arrives in pieces.
  std::vector<uint8_t> exact = hex("c4 3e");
  // A two-byte bin8 header plus 62 data bytes makes exactly 64.
  exact.resize(kLimit, 0x61);
  BufferChain buffer = chain_of({std::vector<uint8_t>(exact.begin(), exact.begin() + 10)});
  MsgPackBytesDecoder decoder(kLimit);
  auto partial = decoder.decode(buffer);
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->has_value());
  buffer.push(Bytes(std::vector<uint8_t>(exact.begin() + 10, exact.end())));
  // A second object, true (0xc3), follows in the same buffer.
  buffer.push(Bytes(hex("c3")));
  auto whole = decoder.decode(buffer);
  ASSERT_TRUE(whole.ok() && whole->has_value());
  EXPECT_EQ((*whole)->size(), kLimit);
  auto next = decoder.decode(buffer);
  ASSERT_TRUE(next.ok() && next->has_value()) << "the limit applies to each object, not to the stream";
  EXPECT_EQ(**next, Bytes(hex("c3")));
}

TEST(CodecFraming, SkipObjectMeasuresEveryMarkerFamily) {
  const struct {
    const char* bytes;  // one object followed by the byte 0x07
    size_t length;
  } cases[] = {
      {"c0 07", 1},
      {"c8 0002 05 aabb 07", 6},          // ext16: 3-byte header + type + 2 data bytes
      {"c7 01 05 aa 07", 4},              // ext8
      {"c9 00000001 05 aa 07", 7},        // ext32
      {"d4 05 aa 07", 3},                 // fixext1
      {"d8 05 00112233445566778899aabbccddeeff 07", 18},
      {"cb 3ff8000000000000 07", 9},
      {"ca 3fc00000 07", 5},
      {"d3 0000000000000001 07", 9},
      {"da 0002 6869 07", 5},             // str16
      {"c6 00000001 00 07", 6},           // bin32
      {"dc 0002 01 02 07", 5},            // array16
      {"df 00000001 a1 61 c3 07", 8},     // map32
      {"92 81 a1 61 90 e0 07", 6},        // nesting
  };
  for (const auto& c : cases) {
    size_t length = 0;
    // The reported length covers the object's header and data but never the trailing 0x07.
    EXPECT_EQ(skip_object(hex(c.bytes), length), SkipResult::Complete) << c.bytes;
    EXPECT_EQ(length, c.length) << c.bytes;
  }
  size_t length = 0;
  // There is nothing to measure in an empty buffer.
  EXPECT_EQ(skip_object(hex(""), length), SkipResult::Incomplete);
  // The ext16 marker is there, but its two length bytes are not complete.
  EXPECT_EQ(skip_object(hex("c8 00"), length), SkipResult::Incomplete);
  // A huge announced count only means incomplete here; enforcing a size limit is left to the
  // decoder.
  EXPECT_EQ(skip_object(hex("dd ffffffff 01"), length), SkipResult::Incomplete);
  EXPECT_EQ(skip_object(hex("db 0000ffff 61"), length), SkipResult::Incomplete);
  // The reserved marker 0xc1 inside an array makes the whole object invalid.
  EXPECT_EQ(skip_object(hex("91 c1"), length), SkipResult::Invalid);
}

TEST(CodecFraming, Ext16FollowedByAMessage) {
  const auto next = cat({hex("81"), fs("Ok"), hex("80")});
  BufferChain buffer = chain_of({cat({hex("c8 0002 05 aabb"), next})});
  MsgPackBytesDecoder decoder(kMaxRoomMessageSize);
  auto ext = decoder.decode(buffer);
  ASSERT_TRUE(ext.ok() && ext->has_value());
  // The ext16 object takes six bytes: marker, two length bytes, type and two data bytes.
  EXPECT_EQ((*ext)->size(), 6u);
  auto msg = decoder.decode(buffer);
  ASSERT_TRUE(msg.ok() && msg->has_value());
  // The second object taken from the buffer must decode as a valid hello response.
  EXPECT_TRUE(decode_bidi_hello_response((*msg)->span())->ok());
}

// ---- JSON readers ----

TEST(CodecJson, CallVariantsAndDefaults) {
  // 4294967295 is the largest u32 and is accepted.
  EXPECT_EQ(call_of(R"({"Ping": {"id": 4294967295}})"), Call{Ping{4294967295u}});
  // When reset is missing it defaults to false.
  EXPECT_EQ(call_of(R"({"SetChannelMasks": {"masks": [[0, 1]]}})"),
            (Call{SetChannelMasks{{{0, 1}}, false}}));
  EXPECT_EQ(call_of(R"({"SetChannelMasks": {"masks": [[5, 18446744073709551615]], "reset": true}})"),
            (Call{SetChannelMasks{{{5, UINT64_MAX}}, true}}));
  EXPECT_EQ(call_of(R"({"SendMessage": {"message": {"text": "hi"}}})"),
            (Call{SendMessage{{}, UserData::from_value(JsonValue::parse(R"({"text":"hi"})"))}}));
  // A null message is kept as a null user data value, not as empty bytes.
  EXPECT_EQ(call_of(R"({"SendMessage": {"peer_ids": [1, 2], "message": null}})"),
            (Call{SendMessage{{1, 2}, UserData::from_value(nullptr)}}));
  EXPECT_EQ(call_of(R"({"ChangeSelf": {}})"), Call{ChangeSelf{}});
  // Unknown keys such as other are ignored.
  EXPECT_EQ(call_of(R"({"ChangeSelf": {"user_data": [1], "tags": ["x"], "parameters": {"p": 1}, "other": 0}})"),
            (Call{ChangeSelf{PeerChange{UserData::from_value(JsonValue::parse("[1]")), std::vector<std::string>{"x"},
                                        Parameters{{"p", 1}}}}}));
}

TEST(CodecJson, CallErrors) {
  using K = JsonError::Kind;
  const struct {
    const char* json;
    K kind;
    const char* text;  // nullptr: only the kind is checked
  } cases[] = {
      {R"({"Pong": {}})", K::UnknownVariant,
       "unknown variant `Pong`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`"},
      {R"({"Ping": {}})", K::MissingField, "missing field `id`"},
      {R"({"Ping": {"id": 1, "id": 2}})", K::DuplicateField, "duplicate field `id`"},
      {R"({"SetChannelMasks": {"reset": true}})", K::MissingField, "missing field `masks`"},
      {R"({"SendMessage": {"peer_ids": []}})", K::MissingField, "missing field `message`"},
      {R"({"SendMessage": {"message": 1, "peer_ids": [], "peer_ids": [2]}})", K::DuplicateField,
       "duplicate field `peer_ids`"},
      {R"({"ChangeSelf": {"tags": [], "tags": []}})", K::DuplicateField, "duplicate field `tags`"},
      {R"({"Ping": {"id": 4294967296}})", K::InvalidValue, "invalid value: integer out of range, expected u32"},
      {R"({"Ping": {"id": -1}})", K::InvalidValue, "invalid value: integer out of range, expected u32"},
      {R"({"Ping": {"id": "1"}})", K::InvalidType, "invalid type: string, expected u32"},
      {R"({"Ping": {"id": 1.5}})", K::InvalidType, nullptr},
      {R"({"SetChannelMasks": {"masks": [[0]]}})", K::InvalidValue, "invalid length 1, expected a tuple of size 2"},
      {R"({"SetChannelMasks": {"masks": [[0, 1]], "reset": 1}})", K::InvalidType, nullptr},
      {R"({"ChangeSelf": {"tags": [1]}})", K::InvalidType, nullptr},
      {R"({"Ping": {"id": 1}, "Pong": {}})", K::InvalidType, "invalid type: map, expected map with a single key"},
      {R"({})", K::InvalidType, nullptr},
      {R"("Ping")", K::InvalidType, nullptr},
      {R"({"Ping": {"id": 1})", K::Syntax, nullptr},
      {R"({"Ping": {"id": 1}} x)", K::Syntax, nullptr},
      {"", K::Syntax, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call_from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().kind, c.kind) << c.json << ": " << r.error().message();
    if (c.text) {
      EXPECT_EQ(r.error().message(), c.text) << c.json;
    }
  }
  // Repeated keys inside free-form values are no error: the last one wins.
  EXPECT_EQ(call_of(R"({"SendMessage": {"message": {"a": 1, "a": 2}}})"),
            (Call{SendMessage{{}, UserData::from_value(JsonValue::parse(R"({"a":2})"))}}));
}

TEST(CodecJson, HelloRoomReaderTakesAllSevenKeysAndIgnoresOthers) {
  auto hello = hello_room_from_json(R"({
      "token": "tok", "room_id": "r1", "user_data": {"name": "n"}, "parameters": {"k": [1, 2]},
      "channel_masks": [[0, 3]], "platform_identifiers": ["python"], "unknown": {"Ping": 1},
      "positions": [{"x": {"bits": 24}, "y": {"bits": -1}, "z": {"bits": 0}, "channel": 5}]})");
  ASSERT_TRUE(hello.ok()) << hello.error().message();
  EXPECT_EQ(hello->token, "tok");
  EXPECT_EQ(hello->room_id, "r1");
  EXPECT_EQ(hello->user_data, UserData::from_value(JsonValue::parse(R"({"name":"n"})")));
  EXPECT_EQ(hello->parameters, (Parameters{{"k", JsonValue::parse("[1,2]")}}));
  EXPECT_EQ(hello->channel_masks, (std::vector<ChannelMaskEntry>{{0, 3}}));
  EXPECT_EQ(hello->positions, (std::vector<Position>{Position{24, -1, 0, 5}}));
  EXPECT_EQ(hello->platform_identifiers, std::vector<std::string>{"python"});

  // Repeated unknown keys are ignored without any error.
  auto minimal = hello_room_from_json(R"({"token": "t", "unknown": 1, "unknown": 2})");
  ASSERT_TRUE(minimal.ok());
  // Leaving out user_data gives empty bytes, which the encoder then omits.
  EXPECT_TRUE(minimal->user_data.is_empty_bytes());
  EXPECT_FALSE(minimal->room_id.has_value());

  const struct {
    const char* json;
    const char* text;
  } failures[] = {
      {R"({"room_id": "r"})", "missing field `token`"},
      {R"({"token": "a", "token": "b"})", "duplicate field `token`"},
      {R"({"token": 5})", "invalid type: integer, expected a string"},
      {R"("just a token")", "invalid type: string, expected struct HelloRoom"},
      {R"({"token": "t", "positions": [{"x": {"bits": 1}, "y": {"bits": 1}, "channel": 1}]})", "missing field `z`"},
      {R"({"token": "t", "positions": [{"x": {"bits": 2147483648}, "y": {}, "z": {}, "channel": 1}]})",
       "invalid value: integer out of range, expected i32"},
      {R"({"token": "t", "parameters": []})", "invalid type: sequence, expected a map"},
  };
  for (const auto& f : failures) {
    auto r = hello_room_from_json(f.json);
    ASSERT_FALSE(r.ok()) << f.json;
    EXPECT_EQ(r.error().message(), f.text) << f.json;
  }
}

TEST(CodecJson, UserDataFromAnyJsonValue) {
  // Any JSON value is accepted and kept as a value rather than as bytes.
  for (const char* json : {"null", "1", "\"text\"", "[1, 2]", "{\"a\": {}}"}) {
    auto d = user_data_from_json(std::string_view(json));
    ASSERT_TRUE(d.ok()) << json;
    ASSERT_NE(d->value(), nullptr);
    EXPECT_EQ(*d->value(), JsonValue::parse(json));
  }
  // Malformed JSON is refused.
  EXPECT_FALSE(user_data_from_json(std::string_view("{")).ok());
}

}  // namespace
}  // namespace vorn::codec
