/*
 * Tests the three functions that keep a client's own positions: normalizing a list to one position
 * per channel in channel order, merging positions the client sent into that list, and working out
 * which remote channels are within reach. Each case builds positions with `at`, which takes the
 * channel first although Position stores it last, and compares whole vectors.
 */
#include "client_lib/room/own_positions.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::client {
namespace {

// Coordinates in 1/16 units.
Position at(uint8_t channel, int32_t x, int32_t y = 0, int32_t z = 0) { return Position{x, y, z, channel}; }

TEST(OwnPositions, CreationSortsByChannelAndKeepsTheLastOnePerChannel) {
  // Channel 3 appears twice, so the later x=48 entry must win over x=16, and channel 1 must move
  // ahead of it.
  std::vector<Position> positions = {at(3, 16), at(1, 32), at(3, 48)};
  normalize_positions(positions);
  EXPECT_EQ(positions, (std::vector<Position>{at(1, 32), at(3, 48)}));
}

TEST(OwnPositions, SentPositionsReplaceInsertInOrderAndTheOriginRemoves) {
  struct Case {
    const char* name;
    std::vector<Position> own;
    std::vector<Position> sent;
    std::vector<Position> expected;
  };
  // A sent position overwrites the own entry on its channel. A new channel is inserted at its
  // sorted place. Position::origin(channel) deletes that channel's entry and is a no-op when the
  // channel is absent.
  const Case cases[] = {
      {"replace", {at(1, 16), at(4, 16)}, {at(4, 32)}, {at(1, 16), at(4, 32)}},
      {"insert in order", {at(1, 16), at(4, 16)}, {at(2, 5), at(9, 1)}, {at(1, 16), at(2, 5), at(4, 16), at(9, 1)}},
      {"origin removes", {at(1, 16), at(5, 16)}, {Position::origin(5)}, {at(1, 16)}},
      {"origin of an absent channel", {at(1, 16)}, {Position::origin(7)}, {at(1, 16)}},
      {"into nothing", {}, {at(0, 0, 0, 1)}, {at(0, 0, 0, 1)}},
  };
  for (const auto& c : cases) {
    std::vector<Position> own = c.own;
    apply_sent_positions(own, c.sent);
    EXPECT_EQ(own, c.expected) << c.name;
  }
}

TEST(OwnPositions, ReceivedMaskHasTheChannelsWithinReachElseEveryNamedChannel) {
  // 1.2 units is 19/16 in fixed point (squared about 1.41, within 1.5);
  // 1.25 units is 20/16 (squared 1.5625, beyond).
  const std::vector<Position> own = {at(1, 0), at(2, 0)};
  struct Case {
    const char* name;
    std::vector<Position> remote;
    ChannelMask expected;
  };
  // Both own positions sit at x=0, so each remote x alone sets the distance. When no channel is in
  // reach, the mask falls back to every remote channel. A channel with no own position is measured
  // from the origin: at(7, 8) is half a unit away.
  const Case cases[] = {
      {"1.2 in, 1.25 out", {at(1, 19), at(2, 20)}, 0b010},
      {"both out: every named channel", {at(1, 40), at(2, 20)}, 0b110},
      {"no own position: the origin", {at(7, 8)}, ChannelMask{1} << 7},
      {"no positions", {}, 0},
      // An in-reach channel 1 beside tells "in" from "named".
      {"1.5 after truncation is in", {at(1, 0), at(5, 19, 5)}, (ChannelMask{1} << 5) | 0b10},
      {"just beyond 1.5", {at(1, 0), at(5, 20, 1)}, 0b10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(received_channel_mask(c.remote, own), c.expected) << c.name;
  }
}

TEST(OwnPositions, FarApartCoordinatesSaturateInsteadOfWrapping) {
  // Each axis differs by INT32_MAX-INT32_MIN, which overflows int32. Channel 3 is 100/16 = 6.25
  // units away, so nothing is in reach and the mask names both channels, bits 0 and 3.
  const std::vector<Position> own = {at(0, INT32_MIN, INT32_MIN, INT32_MIN), at(3, 0)};
  // A wrapping difference would come out small and count as in reach.
  const std::vector<Position> remote = {at(0, INT32_MAX, INT32_MAX, INT32_MAX), at(3, 100)};
  EXPECT_EQ(received_channel_mask(remote, own), ChannelMask{0b1001});
}

}  // namespace
}  // namespace vorn::client
