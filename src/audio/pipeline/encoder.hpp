// Turns caller PCM into voice datagrams: input conversion into 20 ms blocks,
// the effect pipeline, silence handling, Opus, positions.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/opus.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/resampler.hpp"
#include "common/position.hpp"
#include "common/result.hpp"

namespace vorn::audio {

struct EncoderConfig {
  uint32_t sample_rate = 48000;
  bool stereo = false;
  bool application_voip = true;
  uint32_t bitrate_bps = 32000;
  uint32_t packet_loss_perc = 15;
  uint64_t position_update_interval_ms = 0;
  uint32_t dred_duration_ms = kDefaultDredDurationMs;  // deep redundancy per packet; 0: none

  // 128000 for stereo and 32000 for mono. The default `bitrate_bps` equals the mono value,
  // matching the default `stereo = false`.
  static uint32_t default_bitrate(bool stereo) { return stereo ? 128000 : 32000; }
};

struct EncoderError {
  std::string text;
  const std::string& message() const { return text; }
};

struct EncodedDatagram {
  std::vector<uint8_t> bytes;  // session prefix included
  // Set together with `is_silent` on a datagram; both start false.
  bool silence_changed = false;
  bool is_silent = false;
};

class Encoder {
 public:
  using Clock = std::chrono::steady_clock;

  // The constructor is private, so create is the only way to obtain an Encoder, and it returns it
  // as a unique_ptr.
  static Result<std::unique_ptr<Encoder>, EncoderError> create(const EncoderConfig& config, PeerId peer_id);

  void push(std::span<const float> samples);
  // Nothing pending: an empty optional.
  Result<std::optional<EncodedDatagram>, EncoderError> pop();
  Result<std::optional<EncodedDatagram>, EncoderError> pop_at(Clock::time_point now);

  // Errors: an invalid channel, coordinates that cannot be represented, or
  // a thirteenth channel.
  Result<void, EncoderError> set_position(double x, double y, double z, uint8_t channel);
  Result<void, EncoderError> clear_position(uint8_t channel);

  nlohmann::json dump() const;

  const EncoderConfig& config() const { return config_; }
  bool is_silent() const { return silent_; }
  // PipelinePtr is a shared_ptr, so a caller can copy it and keep sharing the encoder's pipeline.
  const PipelinePtr& pipeline() const { return pipeline_; }
  const PositionList& positions() const { return positions_; }
  // `queue_` has the same deque type that InputConverter::push appends its completed blocks to.
  size_t queued_blocks() const { return queue_.size(); }

 private:
  Encoder(const EncoderConfig& config, PeerId peer_id, std::unique_ptr<OpusEncoderHandle> opus);

  EncoderConfig config_;
  PeerId peer_id_;
  InputConverter input_;
  std::deque<BlockPtr> queue_;
  std::unique_ptr<OpusEncoderHandle> opus_;
  PipelinePtr pipeline_;
  // Its size matches kOpusPacketCapacity below.
  std::vector<uint8_t> packet_;  // 1270 bytes
  // Its size matches kDatagramCapacity below.
  std::vector<uint8_t> output_;  // 2048 bytes
  uint32_t stream_id_ = 0;
  uint32_t time_point_ = 0;
  uint32_t sequence_number_ = 0;
  // Both silence flags start true.
  bool silent_ = true;
  bool last_reported_silence_ = true;
  PositionList positions_;
  bool positions_dirty_ = false;
  std::optional<std::chrono::milliseconds> timer_interval_;
  Clock::time_point timer_deadline_{};
};

inline constexpr size_t kOpusPacketCapacity = 1270;
inline constexpr size_t kDatagramCapacity = 2048;

}  // namespace vorn::audio
