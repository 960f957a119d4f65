/*
 * Keeps a room's own positions in a vector sorted by channel with at most one entry per channel,
 * located by binary search. The same vector then decides which channels a received voice datagram
 * is heard on.
 */
#include "client_lib/room/own_positions.hpp"

#include <algorithm>

namespace vorn::client {

namespace {

constexpr int32_t kReach = 24;  // 1.5 in the 1/16 fixed-point format

// The first slot whose channel is not below `channel`: the stored entry if there is one, else
// where it belongs. `own` must already be sorted.
std::vector<Position>::iterator channel_slot(std::vector<Position>& own, uint8_t channel) {
  return std::lower_bound(own.begin(), own.end(), channel,
                          [](const Position& p, uint8_t c) { return p.channel < c; });
}

const Position* find_channel(std::span<const Position> own, uint8_t channel) {
  auto it = std::lower_bound(own.begin(), own.end(), channel,
                             [](const Position& p, uint8_t c) { return p.channel < c; });
  return it != own.end() && it->channel == channel ? &*it : nullptr;
}

ChannelMask bit(uint8_t channel) { return ChannelMask{1} << (channel & kMaxChannel); }

}  // namespace

// Builds the result by sorted insertion, so a repeated channel overwrites: input channels 2, 1, 2
// keep the channel 1 entry and the last channel 2 entry.
void normalize_positions(std::vector<Position>& positions) {
  std::vector<Position> sorted;
  sorted.reserve(positions.size());
  for (const Position& p : positions) {
    auto it = channel_slot(sorted, p.channel);
    if (it != sorted.end() && it->channel == p.channel) {
      *it = p;
    } else {
      sorted.insert(it, p);
    }
  }
  positions = std::move(sorted);
}

void apply_sent_positions(std::vector<Position>& own, std::span<const Position> sent) {
  for (const Position& p : sent) {
    auto it = channel_slot(own, p.channel);
    const bool stored = it != own.end() && it->channel == p.channel;
    // An origin position is never stored, so an absent channel stands for the origin.
    if (p == Position::origin(p.channel)) {
      if (stored) own.erase(it);
    } else if (stored) {
      *it = p;
    } else {
      own.insert(it, p);
    }
  }
}

ChannelMask received_channel_mask(std::span<const Position> remote, std::span<const Position> own) {
  ChannelMask audible = 0;
  ChannelMask named = 0;
  for (const Position& r : remote) {
    named |= bit(r.channel);
    const Position* mine = find_channel(own, r.channel);
    if (squared_distance(r, mine != nullptr ? *mine : Position::origin(r.channel)) <= kReach) {
      audible |= bit(r.channel);
    }
  }
  // When no channel is within reach, every channel the header named is used instead.
  return audible != 0 ? audible : named;
}

}  // namespace vorn::client
