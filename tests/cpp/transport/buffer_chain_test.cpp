/*
 * Tests BufferChain, a queue of byte chunks, and ChainCursor, a read position over it. Cursors
 * read integers and byte runs across chunk boundaries without consuming the chain, and a failed
 * read leaves the cursor where it was. read_bytes and split_to return buffers that share the
 * chunk's storage when the range lies inside one chunk. advance and split_to consume from the
 * front and clamp to the chain's size.
 */
#include "common/buffer_chain.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn {
namespace {

// Pushes each vector as its own chunk, keeping the chunk layout that each test relies on.
BufferChain chain_of(std::initializer_list<std::vector<uint8_t>> chunks) {
  BufferChain chain;
  for (const auto& c : chunks) chain.push(Bytes(c));
  return chain;
}

TEST(BufferChain, CursorReadsAcrossChunkBoundaries) {
  BufferChain chain = chain_of({{1, 2}, {}, {3}, {4, 5, 6}});
  EXPECT_EQ(chain.size(), 6u);
  EXPECT_EQ(chain.chunk_count(), 3u);  // the empty chunk is dropped

  ChainCursor c = chain.cursor();
  EXPECT_EQ(c.read_u8(), 1);
  uint8_t buf[3];
  // read_into fills the whole array or fails; here it takes 2, 3 and 4 from three different
  // chunks.
  ASSERT_TRUE(c.read_into(buf));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(c.position(), 4u);
  EXPECT_EQ(c.remaining(), 2u);
  // A read past the end fails and leaves the cursor in place.
  EXPECT_FALSE(c.read_into(buf));
  EXPECT_FALSE(c.read_bytes(3).has_value());
  EXPECT_FALSE(c.skip(3));
  EXPECT_EQ(c.position(), 4u);
  EXPECT_EQ(c.read_bytes(2)->span().size(), 2u);
  EXPECT_FALSE(c.read_u8().has_value());
  EXPECT_FALSE(c.peek_u8().has_value());
}

TEST(BufferChain, SubBuffersShareStorageInsideOneChunkAndCopyAcrossChunks) {
  BufferChain chain = chain_of({{1, 2, 3, 4}, {5, 6}});
  // Address of the first byte of the first chunk, used to show that later reads point into the
  // same storage.
  const uint8_t* first = chain.cursor().read_bytes(1)->data();

  ChainCursor c = chain.cursor();
  c.skip(1);
  Bytes inside = *c.read_bytes(2);
  EXPECT_EQ(inside.data(), first + 1);
  EXPECT_EQ(inside, Bytes({2, 3}));
  Bytes across = *c.read_bytes(2);
  EXPECT_EQ(across, Bytes({4, 5}));

  Bytes front = chain.split_to(3);
  EXPECT_EQ(front.data(), first);
  EXPECT_EQ(chain.size(), 3u);
  Bytes rest = chain.split_to(10);  // clamped
  EXPECT_EQ(rest, Bytes({4, 5, 6}));
  EXPECT_TRUE(chain.empty());
}

TEST(BufferChain, LimitedCursorStopsAtItsLengthWithoutMovingTheParent) {
  BufferChain chain = chain_of({{1, 2}, {3, 4, 5}});
  ChainCursor c = chain.cursor();
  c.skip(1);
  ChainCursor sub = c.limited(2);
  EXPECT_EQ(sub.remaining(), 2u);
  EXPECT_EQ(sub.read_u8(), 2);
  EXPECT_EQ(sub.read_u8(), 3);
  EXPECT_FALSE(sub.read_u8().has_value());
  EXPECT_EQ(c.peek_u8(), 2);
  // A limit larger than what remains is cut to the 4 bytes left after the skip.
  EXPECT_EQ(c.limited(100).remaining(), 4u);
}

TEST(BufferChain, AdvanceDropsWholeAndPartialChunks) {
  BufferChain chain = chain_of({{1, 2}, {3, 4, 5}});
  // Three bytes consume the whole first chunk and one byte of the second, leaving 4 and 5.
  chain.advance(3);
  EXPECT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain.cursor().read_u8(), 4);
  // Advancing past the end empties the chain instead of failing.
  chain.advance(5);
  EXPECT_TRUE(chain.empty());
}

}  // namespace
}  // namespace vorn
