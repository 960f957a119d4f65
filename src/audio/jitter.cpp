/*
 * Implements a per-peer jitter buffer as a ring of up to kMaxSlots slots, where slot i holds the
 * packet whose time point is base_ plus i + 1 slots. push maps each packet to a slot relative to
 * base_: it may rewind the front, drop old slots, or reject the packet as invalid, late, early or
 * repeated. pop normally advances base_ by one slot and hands out the front slot as a packet, a
 * loss or silence. Both share the RTT-based target depth, the extra depth grown under bursty loss,
 * and the idle tick count whose overflow makes the next push re-anchor. When enabled, JitterLog
 * gathers pushes and writes one JSON line per pop.
 */
#include "audio/jitter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "common/utf8.hpp"

namespace vorn::audio {

namespace {

// One slot spans one block of time points, and consecutive packets' time points differ by this
// much.
constexpr int32_t kSlotTicks = static_cast<int32_t>(kTimePointsPerBlock);

// 32-bit wrapping arithmetic on time points, without signed overflow.
int32_t wrapping_add(int32_t a, int64_t b) {
  // Unsigned addition wraps modulo 2^32 where signed addition may not. b is cut to its low 32 bits
  // first, so negative offsets work as two's complement.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(static_cast<uint64_t>(b)));
}
// a - b modulo 2^32 read as signed, positive when a is ahead: a = 5, b = 0xFFFFFFFE gives 7.
int32_t wrapping_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

Payload Payload::copy_of(std::span<const uint8_t> bytes) {
  Payload p;
  // Empty input leaves the payload without storage, so any two empty payloads compare as sharing.
  if (bytes.empty()) return p;
  // Left uninitialised because memcpy fills every byte.
  auto data = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  p.data_ = std::move(data);
  p.size_ = bytes.size();
  return p;
}

// A line per pop with the packets pushed since the previous one. Every
// failure is ignored: the log never affects audio.
class JitterLog {
 public:
  explicit JitterLog(std::string directory) : directory_(std::move(directory)) {}
  ~JitterLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  JitterLog(const JitterLog&) = delete;
  JitterLog& operator=(const JitterLog&) = delete;

  void record(const JitterEntry& entry) {
    // The file name takes the stream id of the latest entry recorded before the file opens.
    stream_id_ = entry.ssrc_id;
    pending_.push_back(entry);
  }

  void write_line(int32_t base) {
    const double now = wall_clock_seconds();
    // Opens lazily on the first pop. If opening fails, every later pop retries, and the pending
    // pushes are cleared either way.
    if (fd_ < 0) open_file(now);
    if (fd_ >= 0) {
      using nlohmann::ordered_json;
      ordered_json pushes = ordered_json::array();
      for (const auto& e : pending_) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.full_rtt_hint);
        const auto nanos = e.full_rtt_hint - secs;
        ordered_json payload = ordered_json::array();
        for (uint8_t b : e.payload.bytes()) payload.push_back(b);
        ordered_json entry;
        entry["ssrc_id"] = e.ssrc_id;
        entry["sequence_number"] = e.sequence_number;
        entry["time_point"] = e.time_point;
        entry["payload"] = std::move(payload);
        entry["is_end_of_spurt"] = e.is_end_of_spurt;
        entry["full_rtt_hint"] = ordered_json{{"secs", secs.count()}, {"nanos", nanos.count()}};
        entry["qos"] = e.qos ? ordered_json(*e.qos) : ordered_json(nullptr);
        pushes.push_back(std::move(entry));
      }
      ordered_json line;
      line["time"] = base;
      line["timestamp"] = now;
      line["pushes"] = std::move(pushes);
      std::string text = line.dump();
      text.push_back('\n');
      write_all(text);
    }
    pending_.clear();
  }

 private:
  void open_file(double now) {
    std::string path = directory_;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    // Named by stream id and the wall-clock seconds at opening, clamped at 0; O_TRUNC overwrites
    // an existing file of that name.
    path += fmt::format("jitter_{}_{}.json", stream_id_, static_cast<uint64_t>(std::max(now, 0.0)));
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  void write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      // Retries after an interrupt; any other error or zero-byte write gives up and drops the rest
      // of the line.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string directory_;
  int fd_ = -1;
  uint32_t stream_id_ = 0;
  std::vector<JitterEntry> pending_;
};

JitterBuffer::JitterBuffer(std::optional<std::string> log_directory, int32_t max_extra_depth)
    : max_extra_depth_(std::max(max_extra_depth, 0)) {
  if (log_directory) log_ = std::make_unique<JitterLog>(std::move(*log_directory));
}

JitterBuffer::~JitterBuffer() = default;

std::optional<std::string> JitterBuffer::log_directory_from_environment() {
  const char* value = std::getenv("VORN_JITTER_LOG");
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

int32_t JitterBuffer::target_depth() const {
  const double r = std::chrono::duration<double>(last_rtt_hint_).count();
  // With the default 100 ms hint, r = 0.1 gives ceil(18) = 18 and (18 + 3600) / 1800 = 2 slots.
  // The base depth only reaches 3 once r * 180 reaches 1800.
  double ticks = std::ceil(std::max(r * 1800.0 * 0.1, 0.0));  // NaN becomes 0 through max
  if (std::isnan(ticks)) ticks = 0.0;
  const double max32 = static_cast<double>(std::numeric_limits<int32_t>::max());
  // Capped at the int32 maximum before conversion, so a huge hint cannot overflow the cast.
  const int64_t c = static_cast<int64_t>(std::min(ticks, max32));
  return static_cast<int32_t>((c + 3600) / 1800) + extra_depth_;
}

void JitterBuffer::drop_front() {
  // Resetting the slot releases its payload reference at once.
  ring_[head_] = Slot{};
  head_ = (head_ + 1) % kRingSize;
  --count_;
}

void JitterBuffer::push_front_empty(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Callers keep count_ within kMaxSlots, which the kMaxSlots + 1 ring entries always hold.
    head_ = (head_ + kRingSize - 1) % kRingSize;
    ring_[head_] = Slot{};
    ++count_;
  }
}

void JitterBuffer::extend_to(size_t length) {
  while (count_ < length) {
    at(count_) = Slot{};
    ++count_;
  }
}

// Moves base_ whole slots forward or back, wrapping modulo 2^32.
void JitterBuffer::advance_base(int64_t slots) { base_ = wrapping_add(base_, slots * kSlotTicks); }

bool JitterBuffer::skip_front() {
  const bool voice = at(0).occupied;
  // Moving base_ along with the dropped slot keeps every remaining slot on its own time point,
  // while the queue now plays one slot sooner.
  drop_front();
  advance_base(1);
  if (voice) {
    // Pop waits until base_ is five slots past this point before it skips voice again.
    voice_acceleration_base_ = base_;
    ++counters_.audio_voice_accelerated;
  } else {
    ++counters_.audio_silence_accelerated;
  }
  return voice;
}

void JitterBuffer::push(JitterEntry entry) {
  ++counters_.packets_seen;
  if (log_) log_->record(entry);
  // Taken from every pushed packet, including ones rejected below.
  last_rtt_hint_ = entry.full_rtt_hint;
  const int32_t target = target_depth();

  // Re-anchors on an empty queue after ten slots of silence. The packet lands at index target - 1
  // and plays after target pops. The cleared playout point means no packet counts as too late, and
  // the sequence restart keeps the gap from counting as lost packets.
  if (count_ == 0 && ticks_since_packet_ >= kIdleTicks) {
    base_ = wrapping_add(static_cast<int32_t>(entry.time_point), -int64_t{kSlotTicks} * target);
    played_time_point_.reset();
    sequence_restart_ = true;
  }

  const int32_t d = wrapping_diff(entry.time_point, static_cast<uint32_t>(base_));
  // Time points off the slot grid are rejected. For a negative d the remainder is negative but
  // still nonzero.
  if (d % kSlotTicks != 0) {
    ++counters_.packets_invalid;
    return;
  }
  const int64_t l = d / kSlotTicks;
  size_t index;
  // The packet is at or before base_, which the last pop already reached. Example: l = -1 adds 2
  // empty slots in front and moves base_ back 2 slots, which puts the packet at index 0.
  if (l <= 0) {
    const bool queue_too_long = static_cast<int64_t>(count_) + 1 - l > static_cast<int64_t>(kMaxSlots);
    // Rejects any time point at or before the last one handed out.
    const bool already_played =
        played_time_point_ && wrapping_diff(*played_time_point_, entry.time_point) >= 0;
    if (queue_too_long || already_played) {
      ++counters_.packets_too_late;
      return;
    }
    push_front_empty(static_cast<size_t>(1 - l));
    advance_base(-(1 - l));
    ++counters_.rewinds;
    index = 0;
  } else if (l > static_cast<int64_t>(kMaxSlots)) {
    const int64_t k = l - static_cast<int64_t>(kMaxSlots);
    const size_t removed = static_cast<size_t>(std::min<int64_t>(k, static_cast<int64_t>(count_)));
    for (size_t n = 0; n < removed; ++n) drop_front();
    counters_.packets_dropped += static_cast<uint32_t>(removed);
    int64_t empties = 0;
    while (count_ > 0 && !at(0).occupied) {
      drop_front();
      ++empties;
    }
    advance_base(k + empties);
    ++counters_.packets_too_early;
    index = static_cast<size_t>(static_cast<int64_t>(kMaxSlots) - 1 - empties);
  } else {
    index = static_cast<size_t>(l - 1);
    if (index < count_ && at(index).occupied) {
      ++counters_.packets_repeated;
      return;
    }
  }
  // Pads with empty slots up to the packet's index; pop reports each such gap as loss or silence.
  extend_to(index + 1);
  Slot& slot = at(index);
  slot.occupied = true;
  slot.entry = std::move(entry);
}

JitterPop JitterBuffer::pop() {
  JitterPop result;
  bool shrunk = false;
  // slots_since_burst_ only counts while extra depth is positive. Shrinking needs at least two
  // queued slots (one skipped, one left to play), or an empty queue outside a spurt, which shrinks
  // without skipping.
  if (extra_depth_ > 0 && ++slots_since_burst_ >= kShrinkAfterSlots && (count_ >= 2 || (count_ == 0 && !in_spurt_))) {
    // A calm spell: give back one slot of the depth grown under loss (when
    // a talk spurt goes on, by skipping a slot and keeping one to play).
    --extra_depth_;
    slots_since_burst_ = 0;
    shrunk = true;
    if (count_ > 0) result.voice_accelerated = skip_front();
  } else if (const int32_t target = target_depth(); static_cast<int64_t>(count_) > int64_t{target} + 3) {
    if (!at(0).occupied) {
      skip_front();
    } else if (static_cast<int64_t>(count_) > int64_t{target} + 5 &&
               (!voice_acceleration_base_ ||
                wrapping_diff(static_cast<uint32_t>(base_), static_cast<uint32_t>(*voice_acceleration_base_)) >=
                    5 * kSlotTicks)) {
      result.voice_accelerated = skip_front();
    }
  }
  // Ticks without a packet before this pop.
  const int32_t c = ticks_since_packet_;
  // Saturates instead of wrapping after years of silence, so an idle buffer
  // stays idle and still re-anchors on the next packet.
  const int32_t ticks_after_empty =
      c > std::numeric_limits<int32_t>::max() - kSlotTicks ? std::numeric_limits<int32_t>::max() : c + kSlotTicks;
  // This uses the same idle limit as the branch below, so once the silence passes kIdleTicks the
  // pop ends the spurt as silence and depth no longer grows.
  if (!shrunk && count_ == 0 && in_spurt_ && extra_depth_ < max_extra_depth_ && int64_t{c} + kSlotTicks <= kIdleTicks) {
    // Nothing queued inside a talk spurt: two packets in a row are missing
    // (or late). Conceal this slot without consuming it, so the buffer
    // waits one slot longer from now on and the packet after the burst
    // comes in time to rebuild it from its redundancy.
    ++extra_depth_;
    slots_since_burst_ = 0;
    if (log_) log_->write_line(base_);
    ticks_since_packet_ = ticks_after_empty;
    ++counters_.audio_lost;
    result.kind = JitterPop::Kind::Loss;
    return result;
  }
  // base_ moves to the front slot's time point just before that slot is removed, and the log line
  // records the new base.
  advance_base(1);
  if (log_) log_->write_line(base_);

  if (count_ > 0) {
    Slot front = std::move(at(0));
    drop_front();
    if (front.occupied) {
      JitterEntry& e = front.entry;
      played_time_point_ = e.time_point;
      ticks_since_packet_ = 0;
      // An end-of-spurt packet clears in_spurt_, so later empty slots play as silence rather than
      // loss.
      in_spurt_ = !e.is_end_of_spurt;
      ++counters_.packets_processed;
      ++counters_.audio_voice;
      // Gaps in sequence numbers count lost packets: 7 followed by 10 gives diff 3 and adds 2. An
      // equal or backward step adds nothing, and the first packet after a re-anchor is not
      // compared.
      if (last_sequence_ && !sequence_restart_) {
        // Signed 32-bit difference; an overflowing difference counts nothing.
        const int64_t diff = int64_t{static_cast<int32_t>(e.sequence_number)} - static_cast<int32_t>(*last_sequence_);
        if (diff >= std::numeric_limits<int32_t>::min() && diff <= std::numeric_limits<int32_t>::max() && diff - 1 > 0)
          counters_.packets_lost += static_cast<uint32_t>(diff - 1);
      }
      sequence_restart_ = false;
      last_sequence_ = e.sequence_number;
      result.kind = JitterPop::Kind::Packet;
      result.payload = std::move(e.payload);
      result.sequence_number = e.sequence_number;
      result.time_point = e.time_point;
      return result;
    }
  }

  ticks_since_packet_ = ticks_after_empty;
  // An empty slot past the idle limit ends the spurt as silence. Inside a spurt it is a loss, and
  // otherwise silence.
  if (int64_t{c} + kSlotTicks > kIdleTicks) {
    in_spurt_ = false;
    ++counters_.audio_silence;
    result.kind = JitterPop::Kind::Silence;
  } else if (in_spurt_) {
    ++counters_.audio_lost;
    result.kind = JitterPop::Kind::Loss;
    // The empty front has already been dropped, so at(0) is the slot after the lost one; its
    // payload serves as the FEC source.
    if (count_ > 0 && at(0).occupied) {
      result.payload = at(0).entry.payload;
      ++counters_.audio_lost_fec;
    } else {
      // Without FEC the loss counts as a burst and restarts the shrink period. The first queued
      // packet within kMaxRedundancySlots is offered for deep redundancy; a packet at at(2) plays
      // 3 slots after the lost one.
      slots_since_burst_ = 0;
      for (size_t i = 1; i < count_ && i < kMaxRedundancySlots; ++i) {
        if (at(i).occupied) {
          result.redundancy = at(i).entry.payload;
          result.redundancy_distance = static_cast<uint32_t>(i + 1);
          break;
        }
      }
    }
  } else {
    ++counters_.audio_silence;
    result.kind = JitterPop::Kind::Silence;
  }
  return result;
}

}  // namespace vorn::audio
