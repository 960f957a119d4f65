/*
 * Tests the HTTP/3 frame codec at three levels: whole-buffer Frame encode and decode, the
 * incremental FrameDecoder fed through a BufferChain under per-type length limits, and the
 * coroutine FrameReader pulling chunks from a FakeStream. The helpers encoded and decode_all wrap
 * the codec so that each test compares raw bytes or Frame values. pump drives a FrameDecoder the
 * way a reader does, pushing only as many bytes as the last Incomplete error asked for, capped by
 * a chunk size. Decoding yields a frame, Incomplete with a missing-byte count, UnknownFrame after
 * a skip, TooLarge before anything is consumed, or a parse error that names its cause. Many cases
 * also check how many bytes were consumed, so that the byte after a frame stays for the next
 * consumer.
 */
#include "common/h3/frame.hpp"
#include "transport/webtransport/frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "transport/h3_test_util.hpp"

namespace vorn::h3 {
namespace {

using webtransport::FrameReader;
using webtransport::read_var_int;
using test::chain_of;
using test::FakeStream;
using test::hex;
using test::run;

// Encodes one frame into a fresh vector. A failed encode is recorded as a test failure, but the
// vector is still returned, so the caller's byte comparison fails visibly too.
std::vector<uint8_t> encoded(const Frame& frame) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(frame.encode(out).ok());
  return out;
}

// Decodes one frame from the front of bytes through a fresh cursor. When consumed is given, it
// receives the cursor position after the decode whether or not the decode succeeded, which lets
// error tests prove that a bad or unknown frame was still skipped whole.
Result<Frame, FrameError> decode_all(const std::vector<uint8_t>& bytes, size_t* consumed = nullptr) {
  BufferChain chain = chain_of(bytes);
  ChainCursor c = chain.cursor();
  auto r = Frame::decode(c);
  if (consumed) *consumed = c.position();
  return r;
}

TEST(Frame, ClientSettingsFrameBytes) {
  // The length byte 0x17 is 23, the same figure Settings::client().size() returns below, so size()
  // is the payload length in bytes and not a count of entries.
  const auto bytes = encoded(Frame(SettingsFrame{Settings::client()}));
  EXPECT_EQ(bytes, hex("04 17"
                       "08 01"
                       "33 01"
                       "80ffd277 01"
                       "ab603742 01"
                       "c0000000c671706a 01"));
  EXPECT_EQ(Settings::client().size(), 23u);
  // 0x41 needs the two-byte varint form; the session id follows directly.
  EXPECT_EQ(encoded(Frame(WebTransportBidiStreamFrame{0})), hex("4041 00"));
  // Decoding the exact bytes back to equal settings shows that encode and decode agree on every
  // identifier the client sends.
  auto back = decode_all(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<SettingsFrame>(back->value).settings, Settings::client());
}

TEST(Frame, EveryVariantRoundTrips) {
  HeaderSection section;
  section.pseudo.status = "200";
  section.fields.append("origin", "null");
  // The values span several magnitudes up to kMaxVarInt, so the round trip crosses each varint
  // width up to the 8-byte form.
  Settings all;
  all.qpack_max_table_capacity = 1;
  all.max_field_section_size = 1u << 20;
  all.qpack_blocked_streams = 3;
  all.webtransport_max_sessions = kMaxVarInt;
  // Covers empty payloads, an empty settings frame, a reserved type far above 0x21 (0x21 + 0x1f *
  // 1000 = 31021) and both ends of the session-id range.
  const Frame frames[] = {
      Frame(DataFrame{Bytes({1, 2, 3})}),
      Frame(DataFrame{}),
      Frame(HeadersFrame{section}),
      Frame(SettingsFrame{all}),
      Frame(SettingsFrame{}),
      Frame(ReservedFrame{0x21 + 0x1f * 1000, Bytes({9})}),
      Frame(WebTransportBidiStreamFrame{0}),
      Frame(WebTransportBidiStreamFrame{kMaxVarInt}),
  };
  for (const auto& f : frames) {
    const auto bytes = encoded(f);
    size_t consumed = 0;
    auto back = decode_all(bytes, &consumed);
    ASSERT_TRUE(back.ok()) << f.name() << ": " << back.error().message();
    EXPECT_EQ(*back, f) << f.name();
    // consumed equal to the encoded size shows that decode stops exactly at the frame's end and
    // never reads into what follows.
    EXPECT_EQ(consumed, bytes.size()) << f.name();
  }
}

TEST(Frame, EncodeFailsOnlyBeyondTheVarIntRangeAndLeavesTheBufferAlone) {
  // out starts with one byte of 7 so that the last check can prove a failing encode appends
  // nothing, not even the type written before the bad value.
  std::vector<uint8_t> out{7};
  EXPECT_FALSE(Frame(WebTransportBidiStreamFrame{kMaxVarInt + 1}).encode(out).ok());
  Settings s;
  // One setting just past the varint range is enough to make the whole settings frame fail.
  s.h3_datagram = kMaxVarInt + 1;
  EXPECT_FALSE(Frame(SettingsFrame{s}).encode(out).ok());
  EXPECT_FALSE(Frame(ReservedFrame{kMaxVarInt + 1, {}}).encode(out).ok());
  EXPECT_EQ(out, std::vector<uint8_t>{7});
}

TEST(Frame, ReservedTypesAreReturnedAndOtherUnknownTypesSkipped) {
  // 0x21 is the first reserved type; its payload comes back intact instead of being treated as
  // unknown.
  auto reserved = decode_all(hex("21 02 aabb"));
  ASSERT_TRUE(reserved.ok());
  EXPECT_EQ(*reserved, Frame(ReservedFrame{0x21, Bytes({0xaa, 0xbb})}));
  EXPECT_TRUE(decode_all(hex("40 40 00"))->is<ReservedFrame>());  // 0x40 = 0x21 + 0x1f

  // Each case is a type the codec does not decode. Decoding fails with UnknownFrame naming the
  // type in hex, yet the cursor still moves past the announced length. "5234" is the two-byte
  // varint form of 0x1234: 0x5234 minus the 0x4000 prefix.
  const struct {
    const char* bytes;
    const char* text;
  } unknown[] = {
      {"07 01 00", "unknown frame of type 0x07"},        // GOAWAY
      {"03 01 00", "unknown frame of type 0x03"},        // CANCEL_PUSH
      {"05 00", "unknown frame of type 0x05"},           // PUSH_PROMISE
      {"0d 01 04", "unknown frame of type 0x0d"},        // MAX_PUSH_ID
      {"5234 00", "unknown frame of type 0x1234"},
  };
  for (const auto& u : unknown) {
    const auto bytes = hex(u.bytes);
    size_t consumed = 0;
    auto r = decode_all(bytes, &consumed);
    ASSERT_FALSE(r.ok()) << u.bytes;
    EXPECT_EQ(r.error().kind, FrameError::Kind::UnknownFrame);
    EXPECT_EQ(r.error().message(), u.text);
    // Skipping the whole frame matters because the next frame on the stream starts right after it.
    EXPECT_EQ(consumed, bytes.size()) << "the unknown frame is skipped whole";
  }
}

TEST(Frame, IncompleteReportsTheMissingByteCount) {
  // missing is what the decoder asks for next. For example, "00 05 0102" is DATA of 5 bytes with 2
  // present, so 3 are missing; "01 4100" announces 0x4100 - 0x4000 = 256 bytes with none present;
  // "07 02 00" has 1 of 2 unknown-payload bytes.
  const struct {
    const char* bytes;
    uint64_t missing;
  } cases[] = {
      {"", 1},               // no type
      {"00", 1},             // no length
      {"4000", 1},           // 2-byte type, no length
      {"00 40", 1},          // length varint cut
      {"00 05 0102", 3},     // payload cut
      {"01 4100", 256},      // HEADERS with none of its 256 bytes
      {"21 03", 3},          // reserved frame waits for its payload
      {"07 02 00", 1},       // unknown frame is skipped only once complete
      {"4041", 1},           // WebTransport signal (0x41 takes two bytes) without session id
      {"4041 80", 1},
  };
  for (const auto& c : cases) {
    auto r = decode_all(hex(c.bytes));
    ASSERT_FALSE(r.ok()) << c.bytes;
    // Incomplete errors compare equal only when their counts match, while the message stays
    // generic, so the count is the only place the amount is reported.
    EXPECT_EQ(r.error(), FrameError::incomplete(c.missing)) << c.bytes;
    EXPECT_EQ(r.error().message(), "not enough data in buffer");
  }
}

TEST(Frame, SettingsAndHeadersErrorsNameTheirCause) {
  // Each bad payload still consumes the whole frame. For example, "04 03 08 01 06" leaves
  // identifier 0x06 without a value, and "04 02 08 40" starts a two-byte value with only one byte
  // left; both report invalid format.
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"04 04 3301 3302", "failed parsing settings(0x33 was repeated)"},
      {"04 0a 80ffd277 01 80ffd277 00", "failed parsing settings(0xffd277 was repeated)"},
      {"04 03 08 01 06", "failed parsing settings(invalid format)"},
      {"04 02 08 40", "failed parsing settings(invalid format)"},
      {"01 04 0381 1011", "failed parsing headers(not supported)"},
      {"01 01 00", "failed parsing headers(unexpected end)"},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    size_t consumed = 0;
    auto r = decode_all(bytes, &consumed);
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(consumed, bytes.size());
  }
}

TEST(Settings, UnknownIdentifiersAreIgnoredAndZeroStillCountsAsSeen) {
  // Settings::decode takes a bare payload without the frame header. Identifiers it does not know
  // are passed over, and only the pair with identifier 0x33 leaves a value, h3_datagram = 1.
  auto s = Settings::decode(std::span<const uint8_t>(hex("21 05 33 01 4040 00")));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->h3_datagram, 1u);
  // A value of zero still marks identifier 0x1 as seen, so its second appearance counts as a
  // repeat.
  auto repeated_zero = Settings::decode(std::span<const uint8_t>(hex("01 00 01 00")));
  ASSERT_FALSE(repeated_zero.ok());
  EXPECT_EQ(repeated_zero.error().message(), "0x1 was repeated");
}

// ---- Bounded frame decoder ----

// A reader over `stream` as the frame reader drives the decoder: each read
// takes at most the missing count and at most `chunk` bytes; the decoder is
// called after every read. Stops after `count` outcomes.
struct Pumped {
  // outcomes collects every non-Incomplete result in order, max_buffered is the largest chain size
  // seen right after a decode call, and unread counts the bytes the decoder never took.
  std::vector<Result<Frame, FrameError>> outcomes;
  size_t max_buffered = 0;
  size_t unread = 0;
};

// Starts with an empty chain, so the first decode reports what it needs. Each Incomplete pushes
// min(missing, chunk, bytes left); for example, missing 3000 with a chunk of 7 pushes 7. When
// nothing is left, the loop stops early with fewer outcomes than asked.
Pumped pump(FrameDecoder& decoder, const std::vector<uint8_t>& stream, size_t chunk, size_t count) {
  Pumped p;
  BufferChain chain;
  size_t at = 0;
  uint64_t missing = 1;
  while (p.outcomes.size() < count) {
    auto r = decoder.decode(chain);
    p.max_buffered = std::max(p.max_buffered, chain.size());
    // Errors other than Incomplete, such as UnknownFrame, are outcomes just like frames.
    if (!r && r.error().kind == FrameError::Kind::Incomplete) {
      missing = r.error().value;
      const size_t n = static_cast<size_t>(std::min<uint64_t>({missing, chunk, stream.size() - at}));
      if (n == 0) break;
      chain.push(Bytes(std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                            stream.begin() + static_cast<std::ptrdiff_t>(at + n))));
      at += n;
      continue;
    }
    p.outcomes.push_back(std::move(r));
  }
  // Bytes pushed into the chain but not taken by the decoder count as unread, together with those
  // never pushed.
  p.unread = stream.size() - at + chain.size();
  return p;
}

// Builds one stream of eight frames (a reserved frame and an unknown GOAWAY, each with 3000 bytes)
// plus a trailing byte, then decodes it at chunk sizes 1, 7 and 1000; the results must not depend
// on the chunking.
TEST(FrameDecoder, SkipsReservedAndUnknownPayloadsAsTheyArriveAndTakesNothingBeyondAFrame) {
  HeaderSection section;
  section.pseudo.status = "200";
  section.fields.append("origin", "null");
  std::vector<uint8_t> stream;
  auto append = [&stream](const std::vector<uint8_t>& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
  append(encoded(Frame(SettingsFrame{Settings::client()})));
  append(encoded(Frame(ReservedFrame{0x21, Bytes(std::vector<uint8_t>(3000, 0x55))})));
  // 0x4bb8 minus the two-byte prefix 0x4000 is 0x0bb8, which is 3000.
  append(hex("07 4bb8"));  // GOAWAY announcing 3000 bytes
  append(std::vector<uint8_t>(3000, 0x66));
  append(encoded(Frame(ReservedFrame{0x40, {}})));
  append(encoded(Frame(HeadersFrame{section})));
  append(encoded(Frame(WebTransportBidiStreamFrame{4})));
  append(encoded(Frame(DataFrame{Bytes({1, 2, 3})})));
  stream.push_back(0xaa);  // belongs to the next consumer

  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}}) {
    FrameDecoder decoder(kRequestStreamFrameLimits);
    // Asks for exactly seven outcomes, so pump stops before it offers the trailing 0xaa byte.
    const Pumped p = pump(decoder, stream, chunk, 7);
    ASSERT_EQ(p.outcomes.size(), 7u) << chunk;
    EXPECT_EQ(*p.outcomes[0], Frame(SettingsFrame{Settings::client()}));
    EXPECT_EQ(*p.outcomes[1], Frame(ReservedFrame{0x21, {}})) << "the payload is dropped, not kept";
    ASSERT_FALSE(p.outcomes[2].ok());
    EXPECT_EQ(p.outcomes[2].error(), FrameError::unknown(0x07));
    EXPECT_EQ(*p.outcomes[3], Frame(ReservedFrame{0x40, {}}));
    EXPECT_EQ(*p.outcomes[4], Frame(HeadersFrame{section}));
    EXPECT_EQ(*p.outcomes[5], Frame(WebTransportBidiStreamFrame{4}));
    EXPECT_EQ(*p.outcomes[6], Frame(DataFrame{Bytes({1, 2, 3})}));
    EXPECT_EQ(p.unread, 1u) << chunk;
    // The 64-byte floor leaves room for the small frames that must be buffered whole; the
    // 3000-byte payloads exceed it, so passing requires them to be dropped as they arrive.
    EXPECT_LE(p.max_buffered, std::max<size_t>(chunk, 64)) << "skipped payloads are never held";
  }
}

// The length varint is the 8-byte form: 0xc000010000000000 without its prefix is 2^40. The 100
// payload bytes already present are dropped at once, leaving 2^40 - 100 to skip, and each
// 5000-byte push is dropped in turn.
TEST(FrameDecoder, AReservedFrameAnnouncingATebibyteHoldsNoMemory) {
  FrameDecoder decoder(kControlStreamFrameLimits);
  BufferChain chain = chain_of(hex("21 c000010000000000"));
  chain.push(Bytes(std::vector<uint8_t>(100, 0)));
  constexpr uint64_t kTebibyte = uint64_t{1} << 40;
  auto r = decoder.decode(chain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FrameError::incomplete(kTebibyte - 100));
  EXPECT_TRUE(chain.empty());
  for (int i = 0; i < 10; ++i) {
    chain.push(Bytes(std::vector<uint8_t>(5000, 0)));
    r = decoder.decode(chain);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(chain.empty());
  }
  // Ten pushes of 5000 bytes lower the remaining skip by 50000.
  EXPECT_EQ(decoder.skipping(), kTebibyte - 100 - 50000);
  // The Incomplete count equals the remaining skip, so a reader asks only for bytes that will be
  // thrown away in chunks it controls.
  EXPECT_EQ(r.error(), FrameError::incomplete(decoder.skipping()));
}

TEST(FrameDecoder, BufferedFramesBeyondTheirLimitFailFromTheHeaderAlone) {
  // Under kRequestStreamFrameLimits the cases show HEADERS allowed up to 16384 bytes and DATA up
  // to 65536, while SETTINGS is refused at 65537. Reserved and unknown types have no limit because
  // they are skipped. Within the limits, missing is the whole announced length, since only the
  // header is present.
  const struct {
    const char* header;
    uint64_t missing;  // 0: too large
  } cases[] = {
      {"01 7fff", 16383},          // HEADERS within its 16 KiB
      {"01 80004000", 16384},
      {"01 80004001", 0},
      {"00 80010000", 65536},      // DATA within 64 KiB
      {"00 80010001", 0},
      {"04 80010001", 0},          // SETTINGS
      {"21 80010001", 65537},      // a reserved frame is skipped, whatever its length
      {"07 c000010000000000", uint64_t{1} << 40},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.header);
    BufferChain chain = chain_of(bytes);
    FrameDecoder decoder(kRequestStreamFrameLimits);
    auto r = decoder.decode(chain);
    ASSERT_FALSE(r.ok()) << c.header;
    if (c.missing != 0) {
      EXPECT_EQ(r.error(), FrameError::incomplete(c.missing)) << c.header;
      continue;
    }
    EXPECT_EQ(r.error().kind, FrameError::Kind::TooLarge) << c.header;
    // TooLarge is decided from the type and length alone and leaves the chain untouched.
    EXPECT_EQ(chain.size(), bytes.size()) << "nothing is consumed";
  }
  BufferChain chain = chain_of(hex("01 80004001"));
  // The message shows that the second FrameLimits field is the limit applied to HEADERS.
  FrameDecoder decoder(FrameLimits{100, 10});
  auto r = decoder.decode(chain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "frame of type 0x01 announces 16385 bytes, more than the limit of 10");
}

// ---- Frame reader ----

TEST(FrameReader, HeadersSplitOverThreeChunksLeavesTheNextByteOnTheStream) {
  HeaderSection section;
  section.pseudo.status = "200";
  section.fields.append("server", "vorn-test");
  const auto bytes = encoded(Frame(HeadersFrame{section}));
  ASSERT_GT(bytes.size(), 6u);

  FakeStream stream;
  // The last chunk takes the remainder. With more than 6 bytes, third is at least 2, so every
  // chunk is non-empty.
  const auto third = static_cast<std::ptrdiff_t>(bytes.size() / 3);
  stream.chunks.emplace_back(bytes.begin(), bytes.begin() + third);
  stream.chunks.emplace_back(bytes.begin() + third, bytes.begin() + 2 * third);
  std::vector<uint8_t> last(bytes.begin() + 2 * third, bytes.end());
  last.push_back(0xaa);  // belongs to the next consumer
  stream.chunks.push_back(last);

  FrameReader<FakeStream*> reader(&stream);
  auto frame = run(reader.read());
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ(std::get<HeadersFrame>((*frame)->value).section, section);
  EXPECT_EQ(stream.unread(), 1u);
  // The first read asks for only 2 bytes, the least a type and a length can occupy, so the reader
  // never pulls more than the decoder has proved it needs; this is what leaves 0xaa on the stream.
  EXPECT_EQ(stream.requested.front(), 2u);
  EXPECT_TRUE(reader.buffered().empty());
}

// All three frames arrive in one chunk; each read returns one frame, and the stream's end at a
// frame boundary yields ok with no value.
TEST(FrameReader, ReadsFramesInOrderThenEndsCleanly) {
  std::vector<uint8_t> bytes;
  for (const Frame& f : {Frame(SettingsFrame{Settings::client()}), Frame(DataFrame{Bytes({1, 2, 3})}),
                         Frame(ReservedFrame{0x21, {}})}) {
    ASSERT_TRUE(f.encode(bytes).ok());
  }
  FakeStream stream;
  stream.chunks.push_back(bytes);  // everything in one chunk
  FrameReader<FakeStream*> reader(&stream);
  auto settings = run(reader.read());
  ASSERT_TRUE(settings.ok() && settings->has_value());
  EXPECT_TRUE((*settings)->is<SettingsFrame>());
  auto data = run(reader.read());
  ASSERT_TRUE(data.ok() && data->has_value());
  EXPECT_EQ(std::get<DataFrame>((*data)->value).payload, Bytes({1, 2, 3}));
  auto reserved = run(reader.read());
  ASSERT_TRUE(reserved.ok() && reserved->has_value());
  auto end = run(reader.read());
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

// GOAWAY with a one-byte payload, then DATA carrying 0xff. The unknown frame surfaces as a
// Frame-kind read error wrapping UnknownFrame, and the next read resumes right after it.
TEST(FrameReader, UnknownFrameIsReportedAndSkipped) {
  FakeStream stream;
  stream.chunks.push_back(hex("07 01 00  00 01 ff"));
  FrameReader<FakeStream*> reader(&stream);
  auto unknown = run(reader.read());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, FrameReadError::Kind::Frame);
  EXPECT_EQ(unknown.error().frame.kind, FrameError::Kind::UnknownFrame);
  auto data = run(reader.read());
  ASSERT_TRUE(data.ok() && data->has_value());
  EXPECT_EQ(std::get<DataFrame>((*data)->value).payload, Bytes({0xff}));
}

// Three failures: the end inside a payload, the end after only a type byte, and the stream's own
// error, whose message passes through unchanged.
TEST(FrameReader, EndInsideAFrameAndStreamFailuresAreErrors) {
  {
    FakeStream stream;
    stream.chunks.push_back(hex("00 05 0102"));
    FrameReader<FakeStream*> reader(&stream);
    auto r = run(reader.read());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unexpected end of stream, while reading h3 frame");
  }
  {
    FakeStream stream;
    stream.chunks.push_back(hex("00"));  // a single byte, then the end
    FrameReader<FakeStream*> reader(&stream);
    auto r = run(reader.read());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FrameReadError::Kind::UnexpectedEnd);
  }
  {
    FakeStream stream;
    stream.chunks.push_back(hex("00 05"));
    stream.fail_when_drained = true;
    FrameReader<FakeStream*> reader(&stream);
    auto r = run(reader.read());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "stream reset by peer");
  }
}

// The session id 7 is written in the 8-byte varint form; the reader stops right after it, leaving
// the 4 payload bytes.
TEST(FrameReader, WebTransportSignalTakesNothingBeyondTheSessionId) {
  FakeStream stream;
  // 0x41, an 8-byte session id, then stream payload that must stay unread.
  stream.chunks.push_back(hex("4041 c000000000000007 9102 0304"));
  FrameReader<FakeStream*> reader(&stream);
  auto r = run(reader.read());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(std::get<WebTransportBidiStreamFrame>((*r)->value).session_id, 7u);
  EXPECT_EQ(stream.unread(), 4u);
}

// Only the header is supplied, so a refusal proves the limit is checked before any payload is read
// or buffered.
TEST(FrameReader, AnnouncedLengthsBeyondTheLimitsAreRefusedBeforeBuffering) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;  // type and length only: no payload follows
    uint64_t length;
  };
  const Case cases[] = {
      {"DATA of 64 KiB + 1", hex("00 80010001"), 65537},
      {"HEADERS of 16 KiB + 1", hex("01 80004001"), 16385},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream stream;
    stream.chunks.push_back(c.header);
    FrameReader<FakeStream*> reader(&stream);
    auto r = run(reader.read());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(webtransport::is_too_large(r.error())) << r.error().message();
    EXPECT_EQ(r.error().frame.length, c.length);
    EXPECT_LE(reader.buffered().size(), c.header.size());
  }
}

// 0x80032000 is the 4-byte varint form of 0x32000 = 204800 bytes. The limits of 1024 do not apply
// to a reserved frame; the checks show each read request stays within 16 KiB and at most one
// 4096-byte piece is held. "21 10 0102" announces 16 bytes but ends after 2, so the stream's end
// is an error.
TEST(FrameReader, ReservedFramesAreSkippedWithoutBuffering) {
  // A reserved frame announcing 200 KiB, its payload in 4 KiB pieces, then SETTINGS.
  FakeStream stream;
  stream.chunks.push_back(hex("21 80032000"));
  for (int i = 0; i < 50; ++i) stream.chunks.push_back(std::vector<uint8_t>(4096, 0xab));
  stream.chunks.push_back(encoded(Frame(SettingsFrame{Settings::client()})));
  FrameReader<FakeStream*> reader(&stream, FrameLimits{1024, 1024});
  auto reserved = run(reader.read());
  ASSERT_TRUE(reserved.ok()) << reserved.error().message();
  ASSERT_TRUE(reserved->has_value());
  EXPECT_TRUE((*reserved)->is<ReservedFrame>());
  EXPECT_LE(reader.buffered().size(), 4096u);
  for (size_t asked : stream.requested) EXPECT_LE(asked, 16u * 1024);
  auto settings = run(reader.read());
  ASSERT_TRUE(settings.ok() && settings->has_value());
  EXPECT_TRUE((*settings)->is<SettingsFrame>());
  // A reserved frame cut short by the end of the stream is an error.
  FakeStream cut;
  cut.chunks.push_back(hex("21 10 0102"));
  FrameReader<FakeStream*> short_reader(&cut);
  auto r = run(short_reader.read());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FrameReadError::Kind::UnexpectedEnd);
}

// The leading c2 announces an 8-byte varint whose remaining 7 bytes span two more chunks: 6 in the
// second and 0x8c from the third. That leaves 0x14, a one-byte varint, followed by an empty stream
// and therefore UnexpectedEnd.
TEST(ReadVarInt, ReadsExactlyTheAnnouncedBytes) {
  FakeStream stream;
  stream.chunks.push_back(hex("c2"));
  stream.chunks.push_back(hex("197c5eff14e8"));
  stream.chunks.push_back(hex("8c 14"));
  auto v = run(read_var_int(stream));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 151288809941952652ull);
  EXPECT_EQ(stream.unread(), 1u);
  auto next = run(read_var_int(stream));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 0x14u);
  auto end = run(read_var_int(stream));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, VarIntReadError::Kind::UnexpectedEnd);
}

}  // namespace
}  // namespace vorn::h3
