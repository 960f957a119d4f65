/*
 * Tests ParsedDatagram::read, which reads a datagram's prefix and header once, keeps the original
 * bytes, and records where the prefix and header end. Its accessors then give the media header and
 * sender, or the socket header, and the bytes after the header. The failure cases check that
 * malformed input carries the decoder's own error texts. Datagrams are built by writing raw prefix
 * bytes and then appending an encoded body.
 */
#include "client_lib/parsed_datagram.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/datagram.hpp"

namespace vorn::client {
namespace {

using Buffer = std::vector<uint8_t>;

// An encoding failure is recorded as a test failure, but whatever was written is still returned.
Bytes with_prefix(const Buffer& prefix, const datagram::Datagram& body) {
  Buffer out = prefix;
  EXPECT_TRUE(datagram::append(body, out));
  return Bytes(std::move(out));
}

TEST(ParsedDatagram, ReadsPrefixAndHeaderOnceAndKeepsTheBytes) {
  const Buffer payload{7, 8, 9};
  const datagram::MediaHeader header{5, {Position{16, 0, 0, 1}}};
  // A two-byte prefix precedes an audio body, so header_end of 2 + 6 means the encoded media
  // header takes six bytes.
  const Bytes voice = with_prefix({0x40, 0x02}, datagram::Audio{header, {1, 2, false, payload, 0}});
  auto read = ParsedDatagram::read(voice);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, voice);
  EXPECT_EQ(read->prefix_length, 2u);
  EXPECT_EQ(read->header_end, 2u + 6u);
  const datagram::MediaHeader* media = read->media();
  ASSERT_TRUE(media != nullptr && *media == header);
  EXPECT_EQ(read->sender(), 5u);
  EXPECT_FALSE(read->is_socket());
  // An opened form keeps where prefix and header end.
  const Bytes other = Bytes::copy_from(std::string_view("0123456789"));
  // with_bytes swaps in unrelated bytes but keeps prefix_length and header_end unchanged, so the
  // offsets are only meaningful for bytes of the same layout.
  const ParsedDatagram opened = read->with_bytes(other);
  EXPECT_EQ(opened.bytes, other);
  EXPECT_EQ(opened.header_end, read->header_end);

  // With a socket body, media() is null and after_header() yields exactly the payload that
  // followed the socket header.
  const Bytes socket = with_prefix({0x00}, datagram::Socket{{9, 0, 0}, payload});
  auto socket_read = ParsedDatagram::read(socket);
  ASSERT_TRUE(socket_read);
  EXPECT_TRUE(socket_read->is_socket());
  EXPECT_EQ(socket_read->media(), nullptr);
  EXPECT_EQ(socket_read->header.socket.socket_id, 9u);
  const Bytes rest = socket_read->after_header();
  EXPECT_EQ(Buffer(rest.begin(), rest.end()), payload);

  // An unknown kind without a readable header reads, but is no voice.
  auto unknown = ParsedDatagram::read(Bytes(Buffer{0x00, 0x07, 0xc1}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->media(), nullptr);
}

TEST(ParsedDatagram, MalformedDatagramsFailWithTheFormatsTexts) {
  struct Case {
    const char* name;
    Buffer bytes;
    const char* error;
  };
  // A complete header-only datagram plus one extra zero byte must fail as trailing bytes rather
  // than parse.
  const auto whole = with_prefix({0x00}, datagram::HeaderOnly{{1, {}}});
  Buffer trailing(whole.begin(), whole.end());
  trailing.push_back(0x00);
  // All texts except "trailing bytes" are the MessagePack reader's messages, passed through
  // unchanged.
  const Case cases[] = {
      {"empty", {}, "failed to read MessagePack marker"},
      {"shorter than its prefix", {0x80, 0x00}, "failed to read MessagePack marker"},
      {"a prefix alone", {0x00}, "failed to read MessagePack marker"},
      {"a kind byte of 0x80", {0x00, 0x80}, "the type decoded isn't match with the expected one"},
      {"trailing bytes", trailing, "trailing bytes"},
  };
  for (const auto& c : cases) {
    auto read = ParsedDatagram::read(Bytes(c.bytes));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vorn::client
