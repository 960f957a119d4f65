// The room's own positions (one per channel, sorted by channel) and the two
// decisions made from them: which channels a received voice datagram is
// audible on, and how a sent datagram's header updates them. Pure.
#pragma once

#include <span>
#include <vector>

#include "common/position.hpp"

namespace vorn::client {

// Sorts by channel and keeps one position per channel: the last one given.
void normalize_positions(std::vector<Position>& positions);

// Folds the positions of a sent datagram's header into `own` (kept sorted):
// a position replaces the stored one of its channel or is inserted in order;
// the origin removes its channel.
void apply_sent_positions(std::vector<Position>& own, std::span<const Position> sent);

// The channel mask of a received voice datagram: the channels on which the
// sender lies within reach (squared distance at most 1.5) of the own position
// there (the origin when none is stored); when there is none, every channel
// the header names (nothing when it names none).
ChannelMask received_channel_mask(std::span<const Position> remote, std::span<const Position> own);

}  // namespace vorn::client
