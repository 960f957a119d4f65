/*
 * Tests fixed-point positions: coordinates become int32 values at 16 steps per unit,
 * squared_distance measures in that scale, audible_channel_mask picks the channels in reach, and
 * PositionList keeps at most twelve entries sorted by channel.
 */
#include "common/position.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn {
namespace {

TEST(Position, CoordinatesRoundToNearestTiesToEven) {
  // Each coordinate is multiplied by 16 and rounded. 0.09375 gives 1.5, which rounds up to the
  // even 2, and 0.03125 gives 0.5, which rounds down to the even 0.
  const std::vector<std::pair<double, int32_t>> cases = {
      {0.03, 0}, {-0.03, 0}, {0.0625, 1}, {0.09375, 2}, {0.03125, 0}, {-0.09375, -2}, {1.0, 16}, {-2.5, -40}};
  for (const auto& [coordinate, bits] : cases) {
    auto fixed = coordinate_to_fixed(coordinate);
    ASSERT_TRUE(fixed.ok()) << coordinate;
    EXPECT_EQ(*fixed, bits) << coordinate;
  }
}

TEST(Position, UnrepresentableCoordinatesAreRefused) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     2e8, -2e8, 1e300}) {
    auto p = Position::from_coordinates(0, bad, 0, 0);
    EXPECT_FALSE(p.ok()) << bad;
  }
  // 134217720 times 16 is 2147483520, just under the int32 maximum, while 2e8 times 16 is over it.
  EXPECT_TRUE(Position::from_coordinates(134217720.0, -134217720.0, 0, 0).ok());
  EXPECT_EQ(Position::from_coordinates(0, 0, 0, 64).error().message(), "invalid channel");
}

TEST(Position, SquaredDistanceIsFixedPointAndSaturates) {
  // Each axis differs by 16 steps, so the sum of squares is 768, and 48 = 768 / 16 keeps the
  // result in the same sixteenth scale.
  EXPECT_EQ(squared_distance({0, 0, 0, 0}, {16, 16, 16, 0}), 48);  // 3 units
  const int32_t mn = std::numeric_limits<int32_t>::min(), mx = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(squared_distance({mn, mn, mn, 0}, {mx, mx, mx, 0}), 0x7fffffff);
  EXPECT_EQ(squared_distance({0, 0, 0, 3}, {0, 0, 0, 9}), 0);  // channel ignored
}

TEST(Position, AudibleChannelMaskUsesOwnPositionOrOrigin) {
  const Position near2{16, 8, 0, 2};  // (1, 0.5, 0): 1.25
  const Position far2{16, 16, 0, 2};  // (1, 1, 0): 2.0
  const Position origin3 = Position::origin(3);
  const PositionList none;
  const Position remote_near[] = {near2};
  // With no own positions, remote positions are measured from the origin: 1.25 is in reach and 2.0
  // is not.
  EXPECT_EQ(audible_channel_mask(remote_near, none), ChannelMask{1} << 2);
  const Position remote_far_and_3[] = {far2, origin3};
  EXPECT_EQ(audible_channel_mask(remote_far_and_3, none), ChannelMask{1} << 3);
  const Position remote_far[] = {far2};
  EXPECT_EQ(audible_channel_mask(remote_far, none), ChannelMask{0});
  // With an own position next to the far one, it is in reach.
  const PositionList own{Position{16, 16, 0, 2}};
  EXPECT_EQ(audible_channel_mask(remote_far, own), ChannelMask{1} << 2);
}

TEST(PositionList, KeepsOneSortedEntryPerChannelUpToTwelve) {
  PositionList list;
  for (uint8_t c : {9, 3, 63, 0, 5, 7, 1, 2, 4, 6, 8, 10}) ASSERT_TRUE(list.upsert_sorted(Position::origin(c)));
  EXPECT_TRUE(list.full());
  EXPECT_FALSE(list.upsert_sorted(Position::origin(11)));
  // A channel already in the list is updated in place even though the list is full.
  EXPECT_TRUE(list.upsert_sorted(Position{16, 0, 0, 63}));  // update in place
  EXPECT_EQ(list.find_channel(63)->x, 16);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].channel, list[i].channel);
  EXPECT_TRUE(list.erase_channel(5));
  EXPECT_FALSE(list.erase_channel(5));
  EXPECT_EQ(list.size(), 11u);
  EXPECT_EQ(list.find_channel(5), nullptr);
}

}  // namespace
}  // namespace vorn
