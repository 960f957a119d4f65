// The jitter buffer of one remote peer: orders received packets by time
// point into 20 ms slots, holds a small playout delay, tells the decoder per
// slot whether to decode, conceal or play silence, shortens the delay when it
// has grown, re-anchors after a long silence and counts what it does.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::audio {

// An immutable, reference-counted Opus packet: handing it on (for example as
// the FEC source of a lost slot) never copies bytes.
class Payload {
 public:
  Payload() = default;
  static Payload copy_of(std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether both refer to the same stored bytes.
  bool shares_with(const Payload& other) const { return data_ == other.data_; }

 private:
  std::shared_ptr<const uint8_t[]> data_;
  size_t size_ = 0;
};

struct JitterEntry {
  std::optional<std::vector<double>> qos;  // diagnostic timestamps
  std::chrono::nanoseconds full_rtt_hint{std::chrono::milliseconds(100)};
  Payload payload;
  uint32_t ssrc_id = 0;
  uint32_t sequence_number = 0;
  uint32_t time_point = 0;
  bool is_end_of_spurt = false;
};

struct JitterCounters {
  uint32_t packets_seen = 0;
  uint32_t packets_invalid = 0;
  uint32_t packets_too_late = 0;
  uint32_t packets_too_early = 0;
  uint32_t packets_repeated = 0;
  uint32_t packets_dropped = 0;
  uint32_t packets_processed = 0;
  uint32_t packets_lost = 0;
  uint32_t rewinds = 0;
  uint32_t audio_voice = 0;
  uint32_t audio_voice_accelerated = 0;
  uint32_t audio_silence = 0;
  uint32_t audio_silence_accelerated = 0;
  uint32_t audio_lost = 0;
  uint32_t audio_lost_fec = 0;
  uint32_t audio_lost_dred = 0;  // counted by the decoder: losses rebuilt from deep redundancy
};

struct JitterPop {
  enum class Kind : uint8_t { Packet, Silence, Loss };
  Kind kind = Kind::Silence;
  // Packet: its payload. Loss: the next slot's payload when it is already
  // there (for forward error correction), else empty.
  Payload payload;
  // Loss whose next slot is empty: the first packet queued after the gap
  // and how many slots after the lost one it plays (for deep redundancy,
  // which reaches back further than FEC); empty and 0 when none is queued.
  Payload redundancy;
  uint32_t redundancy_distance = 0;
  // Packet only: what it carried.
  uint32_t sequence_number = 0;
  uint32_t time_point = 0;
  // A queued packet was discarded before this slot to shorten the delay.
  bool voice_accelerated = false;
};

class JitterLog;

class JitterBuffer {
 public:
  static constexpr size_t kMaxSlots = 100;
  static constexpr int32_t kIdleTicks = 18000;  // ten empty slots, 200 ms
  // How far back a packet's deep redundancy can reach (1.04 s).
  static constexpr uint32_t kMaxRedundancySlots = 52;
  // Slots without a burst after which grown depth shrinks by one (5 s).
  static constexpr uint32_t kShrinkAfterSlots = 250;

  // With a directory, every pop appends one JSON line describing the packets
  // pushed since the previous pop to a file there. With `max_extra_depth`,
  // the buffer waits up to that many slots longer under bursty loss (see
  // pop), so that the packet after a burst arrives before the burst plays
  // and its redundancy can rebuild it.
  explicit JitterBuffer(std::optional<std::string> log_directory = std::nullopt, int32_t max_extra_depth = 0);
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // The log directory named by VORN_JITTER_LOG, when set to valid UTF-8.
  static std::optional<std::string> log_directory_from_environment();

  void push(JitterEntry entry);
  JitterPop pop();

  const JitterCounters& counters() const { return counters_; }
  // The decoder rebuilt a lost slot from deep redundancy.
  void count_lost_dred() { ++counters_.audio_lost_dred; }
  int32_t base() const { return base_; }
  // Sequence number of the last packet handed out.
  std::optional<uint32_t> last_sequence_number() const { return last_sequence_; }
  bool in_spurt() const { return in_spurt_; }
  size_t queued_slots() const { return count_; }
  // Target depth in slots for the last RTT hint, plus the depth grown under
  // bursty loss.
  int32_t target_depth() const;
  int32_t extra_depth() const { return extra_depth_; }

 private:
  struct Slot {
    bool occupied = false;
    JitterEntry entry;
  };
  Slot& at(size_t i) { return ring_[(head_ + i) % kRingSize]; }
  const Slot& at(size_t i) const { return ring_[(head_ + i) % kRingSize]; }
  void drop_front();
  void push_front_empty(size_t n);
  void extend_to(size_t length);
  void advance_base(int64_t slots);
  // Drops the front slot to shorten the delay by one; whether it held a packet.
  bool skip_front();

  static constexpr size_t kRingSize = kMaxSlots + 1;
  std::array<Slot, kRingSize> ring_{};
  size_t head_ = 0;
  size_t count_ = 0;

  int32_t base_ = 0;
  std::chrono::nanoseconds last_rtt_hint_{std::chrono::milliseconds(100)};
  std::optional<uint32_t> played_time_point_;
  std::optional<uint32_t> last_sequence_;
  // Set by a re-anchor: the next handed-out packet starts a new sequence.
  bool sequence_restart_ = false;
  std::optional<int32_t> voice_acceleration_base_;
  int32_t ticks_since_packet_ = kIdleTicks;
  bool in_spurt_ = false;
  int32_t max_extra_depth_ = 0;
  int32_t extra_depth_ = 0;
  uint32_t slots_since_burst_ = 0;
  JitterCounters counters_;
  std::unique_ptr<JitterLog> log_;
};

}  // namespace vorn::audio
