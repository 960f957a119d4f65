// Peers, channels and fixed-point positions carried in voice datagrams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"

namespace vorn {

using PeerId = uint32_t;
using ChannelMask = uint64_t;

inline constexpr uint8_t kMaxChannel = 63;
inline constexpr size_t kMaxPositions = 12;

inline constexpr bool is_valid_channel(uint64_t channel) { return channel <= kMaxChannel; }

struct PositionError {
  enum class Kind : uint8_t { NotFinite, OutOfRange, InvalidChannel } kind;
  std::string message() const;
};

// A point on one channel: x, y, z as signed 32-bit fixed point with 4
// fractional bits (the stored integer is the coordinate times 16).
struct Position {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  uint8_t channel = 0;

  static constexpr Position origin(uint8_t channel) { return Position{0, 0, 0, channel}; }
  // Converts each coordinate (times 16, rounded to nearest, ties to even).
  // NaN, infinities and coordinates beyond the fixed-point range are refused.
  static Result<Position, PositionError> from_coordinates(double x, double y, double z, uint8_t channel);

  friend bool operator==(const Position&, const Position&) = default;
};

Result<int32_t, PositionError> coordinate_to_fixed(double value);
inline constexpr double fixed_to_coordinate(int32_t bits) { return static_cast<double>(bits) / 16.0; }

// Squared distance (channel ignored) in the same fixed-point format, saturating.
int32_t squared_distance(const Position& a, const Position& b);

// Up to twelve positions, stored inline (no allocation).
class PositionList {
 public:
  PositionList() = default;
  PositionList(std::initializer_list<Position> positions);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == kMaxPositions; }
  const Position* begin() const { return items_.data(); }
  const Position* end() const { return items_.data() + size_; }
  const Position& operator[](size_t i) const { return items_[i]; }
  std::span<const Position> span() const { return {items_.data(), size_}; }

  // Appends in order; false when already full.
  bool push_back(const Position& p);
  void clear() { size_ = 0; }

  // For lists kept sorted by channel with one position per channel:
  const Position* find_channel(uint8_t channel) const;
  // Replaces the channel's position or inserts it in order; false when a new
  // channel would exceed the limit.
  bool upsert_sorted(const Position& p);
  // Removes the channel's position; false when absent.
  bool erase_channel(uint8_t channel);

  friend bool operator==(const PositionList& a, const PositionList& b);

 private:
  size_t lower_bound(uint8_t channel) const;
  std::array<Position, kMaxPositions> items_{};
  size_t size_ = 0;
};

// Channels on which a remote peer is within reach (squared distance at most
// 1.5) of the own position on that channel, or of its origin when the own
// list has none. `own_sorted` must be sorted by channel.
ChannelMask audible_channel_mask(std::span<const Position> remote, const PositionList& own_sorted);

}  // namespace vorn
