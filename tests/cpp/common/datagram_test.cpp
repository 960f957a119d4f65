/*
 * Tests the datagram codec: append and write encode a Datagram variant (Audio, HeaderOnly, Socket
 * or Unknown) as a kind byte followed by MessagePack header and content, and parse decodes such
 * bytes back into the matching variant. The cases pin exact bytes, the smallest integer forms, the
 * text of each read error and what the reader tolerates. parse_header with append_header restamps
 * a header while the bytes after it are copied as they are, and read_framing finds where the
 * header ends behind a session prefix.
 */
#include "common/datagram.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::datagram {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes into a fresh vector and records a non-fatal failure when append refuses, so the test
// keeps running and compares whatever vector comes back.
Bytes append_ok(const Datagram& d) {
  Bytes out;
  auto r = append(d, out);
  EXPECT_TRUE(r.ok());
  return out;
}

// Returns the text <ok> on success, so a parse that wrongly succeeds shows up as a mismatch
// against the expected error text.
std::string parse_error(const Bytes& bytes) {
  auto r = parse(bytes);
  return r.ok() ? std::string("<ok>") : std::string(r.error().message());
}

TEST(Datagram, WritesTheDocumentedAudioExample) {
  const Bytes payload{0xa1, 0xa2, 0xa3};
  Audio a{MediaHeader{0, {Position::origin(0)}}, AudioContent{0x01020304, 5, false, payload, 77}};
  Bytes out{0x00};  // session prefix
  ASSERT_TRUE(append(a, out).ok());
  // After the prefix, kind 1 and peer 0, the bytes 0x91 0x90 are a one-entry position list holding
  // the empty array, which is the origin of channel 0. Then 0x83 opens a map of three entries:
  // keys 1 and 2 use the 32-bit 0xce form although 5 would fit a fixint, and key 4 is a bin8 0xc4
  // of length 3. Stream id 77 gets no key.
  const Bytes expected{0x00, 0x01, 0x00, 0x91, 0x90, 0x83, 0x01, 0xce, 0x01, 0x02, 0x03, 0x04,
                       0x02, 0xce, 0x00, 0x00, 0x00, 0x05, 0x04, 0xc4, 0x03, 0xa1, 0xa2, 0xa3};
  EXPECT_EQ(out, expected);

  auto parsed = parse(std::span<const uint8_t>(out).subspan(1));
  ASSERT_TRUE(parsed.ok());
  const auto& audio = std::get<Audio>(*parsed);
  EXPECT_EQ(audio.header.peer_id, 0u);
  EXPECT_EQ(audio.content.sequence_number, 0x01020304u);
  EXPECT_EQ(audio.content.time_point, 5u);
  EXPECT_FALSE(audio.content.end_of_spurt);
  EXPECT_EQ(Bytes(audio.content.payload.begin(), audio.content.payload.end()), payload);
  EXPECT_EQ(audio.content.stream_id, 0u);  // never carried
}

TEST(Datagram, EndOfSpurtAddsAFourthEntry) {
  // Setting end_of_spurt raises the map count from the three entries seen above to four, and the
  // empty payload does not lower it.
  Audio a{MediaHeader{}, AudioContent{1, 2, true, {}, 0}};
  Bytes out = append_ok(a);
  // kind, peer, no positions, map of four entries
  EXPECT_EQ(out[3], 0x84);
  auto parsed = parse(out);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(std::get<Audio>(*parsed).content.end_of_spurt);
}

TEST(Datagram, PositionsOmitTrailingZerosAndUseCompactIntegers) {
  struct Case {
    Position p;
    Bytes encoded;
  };
  // Each position is an array [channel, x, y, z] with trailing zero coordinates dropped, so the
  // origin of channel 0 is the bare 0x90. Integers take their smallest MessagePack form: -1 fits
  // the negative fixint 0xff, -33 needs int8 0xd0 0xdf, 300 needs uint16 0xcd and 70000 needs
  // uint32 0xce.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, {0x90}},
      {{0, 0, 0, 5}, {0x91, 0x05}},
      {{1, 0, 0, 0}, {0x92, 0x00, 0x01}},
      {{0, 0, 1, 0}, {0x94, 0x00, 0x00, 0x00, 0x01}},
      {{-1, -33, 0, 2}, {0x93, 0x02, 0xff, 0xd0, 0xdf}},
      {{200, 300, 70000, 63}, {0x94, 0x3f, 0xcc, 0xc8, 0xcd, 0x01, 0x2c, 0xce, 0x00, 0x01, 0x11, 0x70}},
      {{-129, -32769, 0, 1}, {0x93, 0x01, 0xd1, 0xff, 0x7f, 0xd2, 0xff, 0xff, 0x7f, 0xff}},
  };
  for (const auto& c : cases) {
    Bytes out = append_ok(HeaderOnly{MediaHeader{0, {c.p}}});
    const Bytes expected_prefix{0x00, 0x00, 0x91};
    ASSERT_EQ(Bytes(out.begin(), out.begin() + 3), expected_prefix);
    EXPECT_EQ(Bytes(out.begin() + 3, out.end()), c.encoded);
    auto parsed = parse(out);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(std::get<HeaderOnly>(*parsed).header.positions[0], c.p);
  }
}

TEST(Datagram, PeerIdUsesMostCompactForm) {
  // 127 is the largest positive fixint, so 128 needs uint8 0xcc, 256 needs uint16 0xcd and 70000
  // needs uint32 0xce.
  const std::vector<std::pair<PeerId, Bytes>> cases = {
      {127, {0x7f}}, {128, {0xcc, 0x80}}, {256, {0xcd, 0x01, 0x00}}, {70000, {0xce, 0x00, 0x01, 0x11, 0x70}}};
  for (const auto& [peer, encoded] : cases) {
    Bytes out = append_ok(HeaderOnly{MediaHeader{peer, {}}});
    EXPECT_EQ(Bytes(out.begin() + 1, out.end() - 1), encoded);
  }
}

TEST(Datagram, ParseErrorsCarryTheirTexts) {
  // Channel 64 (0x40) and channel 255 (0xcc 0xff) are refused, while 256 already fails when
  // converted to the channel's integer type. A five-element position array is too long. A bin8
  // that claims 5 bytes with only 1 left fails as a data read. Key 3 holding an integer instead of
  // a boolean is a type mismatch. Any byte after a complete audio or header-only body is refused.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x01, 0x00, 0x90, 0x80, 0x00}, "trailing bytes"},
      {{0x00, 0x00, 0x91, 0x95, 0, 0, 0, 0, 0}, "only 3d position supported"},
      {{0x00, 0x00, 0x91, 0x91, 0x40}, "invalid channel"},
      {{0x00, 0x00, 0x91, 0x91, 0xcc, 0xff}, "invalid channel"},
      {{0x00, 0x00, 0x91, 0x91, 0xcd, 0x01, 0x00}, "out of range integral type conversion attempted"},
      {{0x00, 0xff}, "out of range integral type conversion attempted"},  // negative peer id
      {{}, "failed to read MessagePack marker"},
      {{0x00}, "failed to read MessagePack marker"},
      {{0x00, 0xce, 0x00}, "failed to read MessagePack data"},
      {{0x80}, "the type decoded isn't match with the expected one"},
      {{0xcc, 0x01}, "the type decoded isn't match with the expected one"},
      {{0x00, 0xa1, 0x41, 0x90}, "the type decoded isn't match with the expected one"},
      {{0x01, 0x00, 0x90, 0x81, 0x04, 0xc4, 0x05, 0x01}, "failed to read MessagePack data"},
      {{0x01, 0x00, 0x90, 0x81, 0x03, 0x01}, "the type decoded isn't match with the expected one"},
      {{0x00, 0x00, 0x90, 0x00}, "trailing bytes"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(parse_error(bytes), text);
}

TEST(Datagram, TwelvePositionsParseThirteenDoNot) {
  // Builds a header-only datagram with count positions [i]. The fixarray marker 0x90 | count holds
  // up to 15, so 13 is still a well-formed array and only the codec's own limit rejects it.
  auto header_with = [](uint8_t count) {
    Bytes b{0x00, 0x00, static_cast<uint8_t>(0x90 | count)};
    for (uint8_t i = 0; i < count; ++i) {
      b.push_back(0x91);
      b.push_back(i);
    }
    return b;
  };
  auto twelve = parse(header_with(12));
  ASSERT_TRUE(twelve.ok());
  EXPECT_EQ(std::get<HeaderOnly>(*twelve).header.positions.size(), 12u);
  EXPECT_EQ(parse_error(header_with(13)), "too many channels");
}

TEST(Datagram, ReaderAcceptsLongFormsAndDefaults) {
  // array16 position list, [3] and [] positions, map16 audio content with an
  // extra key holding a nested map, a duplicated key and explicit false flag.
  const Bytes bytes{0x01, 0xcd, 0x01, 0x00,                   // peer 256 in uint16 form
                    0xdc, 0x00, 0x02, 0x91, 0x03, 0x90,       // positions [3], []
                    0xde, 0x00, 0x05,                         // map16 with 5 entries
                    0x09, 0x81, 0xa1, 0x78, 0x92, 0x01, 0xc0,  // 9: {"x": [1, nil]}
                    0x01, 0x05,                               // sequence 5 (fixint form)
                    0x01, 0x06,                               // sequence again: last wins
                    0x03, 0xc2,                               // end of spurt false
                    0x05, 0xce, 0, 0, 0, 9};                  // stream id is skipped
  auto parsed = parse(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const auto& a = std::get<Audio>(*parsed);
  EXPECT_EQ(a.header.peer_id, 256u);
  ASSERT_EQ(a.header.positions.size(), 2u);
  // A [3] entry carries only a channel and [] carries nothing, and both mean an origin; [] is the
  // origin of channel 0.
  EXPECT_EQ(a.header.positions[0], Position::origin(3));
  EXPECT_EQ(a.header.positions[1], Position::origin(0));
  EXPECT_EQ(a.content.sequence_number, 6u);
  // Keys 2 and 4 never appear, and their fields fall back to zero and empty instead of failing the
  // read.
  EXPECT_EQ(a.content.time_point, 0u);
  EXPECT_FALSE(a.content.end_of_spurt);
  EXPECT_TRUE(a.content.payload.empty());
  EXPECT_EQ(a.content.stream_id, 0u);
}

TEST(Datagram, SocketDatagramsKeepEveryRemainingByteAsPayload) {
  const Bytes payload{1, 2, 3, 0xff};
  Socket s{SocketHeader{(uint64_t{1} << 53) - 1, 7, 300}, payload};
  Bytes out = append_ok(s);
  auto parsed = parse(out);
  ASSERT_TRUE(parsed.ok());
  const auto& back = std::get<Socket>(*parsed);
  EXPECT_EQ(back.header, s.header);
  EXPECT_EQ(Bytes(back.payload.begin(), back.payload.end()), payload);

  // A socket id in uint64 form must stay below 2^53.
  const Bytes too_big{0x02, 0xcf, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0x00, 0x00};
  // The eight bytes after the 0xcf marker hold exactly 2^53, one above the id that round-tripped
  // at the start.
  EXPECT_EQ(parse_error(too_big), "out of range integral type conversion attempted");
  // The same value in the signed 64-bit form is refused too.
  const Bytes too_big_signed{0x02, 0xd3, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0x00, 0x00};
  EXPECT_EQ(parse_error(too_big_signed), "out of range integral type conversion attempted");

  // Negative priority or label cannot be written.
  Bytes untouched{0xaa};
  auto r = append(Socket{SocketHeader{1, -1, 0}, {}}, untouched);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(untouched, Bytes{0xaa});
}

TEST(Datagram, UnknownKindsCarryAReadableHeaderOrNone) {
  // Kind 7 is not a known kind, yet its header (peer 5, one position on channel 2) is still read,
  // and the trailing 0xde 0xad are not checked as content.
  auto with_header = parse(Bytes{0x07, 0x05, 0x91, 0x91, 0x02, 0xde, 0xad});
  ASSERT_TRUE(with_header.ok());
  const auto& u = std::get<Unknown>(*with_header);
  EXPECT_EQ(u.kind, 7);
  ASSERT_TRUE(u.header.has_value());
  EXPECT_EQ(u.header->peer_id, 5u);
  EXPECT_EQ(u.header->positions[0], Position::origin(2));

  // 0xc1 is the one marker MessagePack never uses, so the header cannot be read, yet the parse
  // still succeeds with no header.
  auto garbage = parse(Bytes{0x07, 0xc1, 0xff});
  ASSERT_TRUE(garbage.ok());
  EXPECT_FALSE(std::get<Unknown>(*garbage).header.has_value());

  Bytes out;
  EXPECT_FALSE(append(Unknown{7, {}}, out).ok());
}

TEST(Datagram, FixedBufferWriteFailsWithoutPartialOutput) {
  const Bytes payload(100, 0x55);
  Audio a{MediaHeader{1, {Position::origin(0)}}, AudioContent{1, 2, false, payload, 0}};
  std::vector<uint8_t> small(50);
  auto r = write(a, small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error while writing multi-byte MessagePack value");
  std::vector<uint8_t> big(200);
  auto ok = write(a, big);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<ptrdiff_t>(*ok)), append_ok(a));
}

TEST(Datagram, HeaderRewriteStampsTheSender) {
  const Bytes payload{9, 9};
  Bytes original = append_ok(Audio{MediaHeader{0, {Position{16, 0, 0, 1}}}, AudioContent{3, 4, false, payload, 0}});
  msgpack_io::Reader reader(original);
  // parse_header consumes the kind byte and the header and leaves the reader at the content, which
  // rest() returns below.
  auto header = parse_header(reader);
  ASSERT_TRUE(header.ok());
  header->media->peer_id = 4242;
  Bytes stamped;
  ASSERT_TRUE(append_header(*header, stamped).ok());
  auto rest = reader.rest();
  // Only the header is encoded again and the content bytes are copied unchanged, so a longer peer
  // id only shifts them.
  stamped.insert(stamped.end(), rest.begin(), rest.end());

  auto parsed = parse(stamped);
  ASSERT_TRUE(parsed.ok());
  const auto& a = std::get<Audio>(*parsed);
  EXPECT_EQ(a.header.peer_id, 4242u);
  EXPECT_EQ(a.header.positions[0], (Position{16, 0, 0, 1}));
  EXPECT_EQ(a.content.sequence_number, 3u);
}


// The session prefix is skipped by its first byte's length alone; what
// follows is read as kind byte and header, and where the header ends is
// where the rest starts.
TEST(Datagram, FramingReadsPrefixAndHeaderOfAWholeDatagram) {
  const Bytes body = append_ok(Audio{MediaHeader{5, {Position{16, 0, 0, 1}}}, AudioContent{1, 2, false, {}, 0}});
  // Peer 5 is one fixint byte, and [[1, 16]] is 0x91 0x92 0x01 0x10, four bytes.
  const size_t header_size = 1 + 1 + 4;  // kind, peer 5, [[1, 16]]
  // The top two bits of the first prefix byte choose a prefix length of 1, 2, 4 or 8 bytes, as in
  // a QUIC variable-length integer.
  for (const Bytes& prefix : {Bytes{0x3F}, Bytes{0x40, 0x01}, Bytes{0x80, 0, 0, 2}, Bytes{0xC0, 0, 0, 0, 0, 0, 0, 3}}) {
    Bytes datagram = prefix;
    datagram.insert(datagram.end(), body.begin(), body.end());
    EXPECT_EQ(session_prefix_length(datagram), prefix.size());
    auto framing = read_framing(datagram);
    ASSERT_TRUE(framing.ok()) << prefix.size();
    EXPECT_EQ(framing->prefix_length, prefix.size());
    EXPECT_EQ(framing->header_end, prefix.size() + header_size);
    EXPECT_EQ(framing->header.kind, kKindAudio);
    ASSERT_TRUE(framing->header.media);
    EXPECT_EQ(framing->header.media->peer_id, 5u);
    // Shorter than its prefix: no prefix, and no framing.
    const Bytes cut(prefix.begin(), prefix.end() - 1);
    EXPECT_EQ(session_prefix_length(cut), std::nullopt);
    auto failed = read_framing(cut);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "failed to read MessagePack marker");
  }
  EXPECT_EQ(session_prefix_length(Bytes{}), std::nullopt);
  EXPECT_EQ(session_prefix_length(Bytes{0x40, 0x01}), 2u) << "a prefix alone";
  auto wrong_kind = read_framing(Bytes{0x00, 0x80});
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(wrong_kind.error().message(), "the type decoded isn't match with the expected one");
}

}  // namespace
}  // namespace vorn::datagram
