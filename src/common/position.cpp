/*
 * Converts floating coordinates into the fixed-point Position and measures squared distances in
 * that same format. PositionList is kept as a fixed array sorted by channel, so find_channel,
 * upsert_sorted and erase_channel can binary-search through lower_bound. audible_channel_mask
 * compares each remote position with the own position on its channel, or with that channel's
 * origin.
 */
#include "common/position.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn {

std::string PositionError::message() const {
  switch (kind) {
    case Kind::NotFinite: return "invalid position: coordinates must be finite numbers";
    case Kind::OutOfRange: return "invalid position: coordinate outside the fixed-point range";
    case Kind::InvalidChannel: return "invalid channel";
  }
  return "invalid position";
}

Result<int32_t, PositionError> coordinate_to_fixed(double value) {
  if (!std::isfinite(value)) return fail(PositionError{PositionError::Kind::NotFinite});
  constexpr double kLimit = 134217728.0;  // 2^31 / 16
  // This check refuses far-off values cheaply. The int32 check below also catches 134217728.0
  // itself, which scales to 2^31, one past the int32 maximum.
  if (std::fabs(value) > kLimit) return fail(PositionError{PositionError::Kind::OutOfRange});
  // Coordinates are single-precision values on the wire side; scaling by 16 is exact.
  const double scaled = static_cast<double>(static_cast<float>(value)) * 16.0;
  // Example: 1.03125 survives the float cast and scales to 16.5, which rounds to 16 because ties
  // go to even; 2.0 gives 32.
  const double rounded = std::nearbyint(scaled);  // default rounding: to nearest, ties to even
  if (rounded < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      rounded > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return fail(PositionError{PositionError::Kind::OutOfRange});
  }
  return static_cast<int32_t>(rounded);
}

Result<Position, PositionError> Position::from_coordinates(double x, double y, double z, uint8_t channel) {
  if (!is_valid_channel(channel)) return fail(PositionError{PositionError::Kind::InvalidChannel});
  auto fx = coordinate_to_fixed(x);
  if (!fx) return fail(fx.error());
  auto fy = coordinate_to_fixed(y);
  if (!fy) return fail(fy.error());
  auto fz = coordinate_to_fixed(z);
  if (!fz) return fail(fz.error());
  return Position{*fx, *fy, *fz, channel};
}

// Each axis difference is taken in 64 bits, clamped to int32, squared and summed with saturation.
// The sum is shifted right by 4 because squaring two values scaled by 16 scales by 256. Example: x
// 16 against 0 (1.0 apart) gives 256, and 256 >> 4 = 16, which is 1.0.
int32_t squared_distance(const Position& a, const Position& b) {
  auto diff = [](int32_t p, int32_t q) -> int64_t {
    const int64_t d = static_cast<int64_t>(p) - static_cast<int64_t>(q);
    return std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  };
  uint64_t sum = 0;
  bool saturated = false;
  for (int64_t d : {diff(a.x, b.x), diff(a.y, b.y), diff(a.z, b.z)}) {
    const uint64_t sq = static_cast<uint64_t>(d * d);  // at most 2^62
    if (sum > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - sq) saturated = true;
    sum += sq;
  }
  const int64_t total = saturated ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(sum);
  return static_cast<int32_t>(std::min<int64_t>(total >> 4, 0x7fffffff));
}

PositionList::PositionList(std::initializer_list<Position> positions) {
  for (const Position& p : positions) push_back(p);
}

bool PositionList::push_back(const Position& p) {
  if (full()) return false;
  items_[size_++] = p;
  return true;
}

size_t PositionList::lower_bound(uint8_t channel) const {
  return static_cast<size_t>(
      std::lower_bound(begin(), end(), channel, [](const Position& p, uint8_t c) { return p.channel < c; }) - begin());
}

const Position* PositionList::find_channel(uint8_t channel) const {
  const size_t i = lower_bound(channel);
  return i < size_ && items_[i].channel == channel ? &items_[i] : nullptr;
}

// An existing channel is replaced even when the list is full; only a new channel is refused.
// Example: inserting channel 7 into channels 2, 5, 9 gives index 2, so 9 moves right.
bool PositionList::upsert_sorted(const Position& p) {
  const size_t i = lower_bound(p.channel);
  if (i < size_ && items_[i].channel == p.channel) {
    items_[i] = p;
    return true;
  }
  if (full()) return false;
  std::move_backward(items_.begin() + static_cast<ptrdiff_t>(i), items_.begin() + static_cast<ptrdiff_t>(size_),
                     items_.begin() + static_cast<ptrdiff_t>(size_ + 1));
  items_[i] = p;
  ++size_;
  return true;
}

// Shifts the tail left over the removed slot, so the order is kept.
bool PositionList::erase_channel(uint8_t channel) {
  const size_t i = lower_bound(channel);
  if (i >= size_ || items_[i].channel != channel) return false;
  std::move(items_.begin() + static_cast<ptrdiff_t>(i + 1), items_.begin() + static_cast<ptrdiff_t>(size_),
            items_.begin() + static_cast<ptrdiff_t>(i));
  --size_;
  return true;
}

bool operator==(const PositionList& a, const PositionList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

ChannelMask audible_channel_mask(std::span<const Position> remote, const PositionList& own_sorted) {
  // This is compared against a squared distance. A remote one unit away gives 16 and is audible;
  // one 1.25 units away gives 25 and is not.
  constexpr int32_t kReach = 24;  // 1.5 in fixed point
  ChannelMask mask = 0;
  for (const Position& r : remote) {
    const Position* own = own_sorted.find_channel(r.channel);
    const Position reference = own ? *own : Position::origin(r.channel);
    // The shift is masked to 0–63, so it never exceeds the mask's width.
    if (squared_distance(r, reference) <= kReach) mask |= ChannelMask{1} << (r.channel & 63);
  }
  return mask;
}

}  // namespace vorn
