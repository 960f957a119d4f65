// Turns one remote peer's voice datagrams back into PCM: positions from the
// media header, packets through the jitter buffer, Opus decoding with FEC
// and loss concealment, the effect pipeline, and the output converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/jitter.hpp"
#include "audio/opus.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/resampler.hpp"
#include "common/position.hpp"
#include "common/result.hpp"

namespace vorn::audio {

// With the two-slot depth, up to three more slots: at most 100 ms. Off by
// default: at the default bitrate few packets have room for enough deep
// redundancy to pay for the waited slots (bench/quality_under_loss.md).
inline constexpr uint32_t kMaxBurstDelayMs = 60;
inline constexpr uint32_t kDefaultBurstDelayMs = 0;

struct DecoderConfig {
  uint32_t sample_rate = 48000;
  bool stereo = false;
  uint32_t complexity = kDefaultDecoderComplexity;  // Opus decoder complexity, 0 to 10
  // Delay the jitter buffer may add under bursty loss, in 20 ms slots.
  uint32_t burst_delay_ms = kDefaultBurstDelayMs;
};

struct DecoderError {
  std::string text;
  const std::string& message() const { return text; }
};

class Decoder {
 public:
  // Blocks an effect may keep in a row before a pop gives up.
  static constexpr int kMaxHeldBlocks = 100;

  // The jitter log directory is taken from VORN_JITTER_LOG.
  static Result<std::unique_ptr<Decoder>, DecoderError> create(const DecoderConfig& config);
  static Result<std::unique_ptr<Decoder>, DecoderError> create(const DecoderConfig& config,
                                                               std::optional<std::string> jitter_log_directory);

  // Files one datagram (session prefix included). Returns whether the
  // channel positions changed. A failed push changes nothing.
  Result<bool, DecoderError> push(std::span<const uint8_t> datagram);
  // Fills `out` (total samples, interleaved for stereo) and returns whether
  // all of it is silence. On failure `out` may be partly written.
  Result<bool, DecoderError> pop_into(std::span<float> out);
  Result<std::pair<std::vector<float>, bool>, DecoderError> pop(size_t num_samples);

  // Errors: a channel above 63.
  Result<std::optional<Position>, DecoderError> position(uint8_t channel) const;
  const PositionList& positions() const { return positions_; }
  ChannelMask active_channels() const;
  PeerId peer_id() const { return peer_id_; }
  uint32_t ssrc_id() const { return ssrc_id_; }
  bool is_silent() const { return !jitter_.in_spurt(); }
  const PipelinePtr& pipeline() const { return pipeline_; }
  const DecoderConfig& config() const { return config_; }
  const JitterBuffer& jitter() const { return jitter_; }

  // Fails only when the pipeline is poisoned.
  Result<nlohmann::json, DecoderError> dump() const;

 private:
  Decoder(const DecoderConfig& config, std::unique_ptr<OpusDecoderHandle> opus,
          std::optional<std::string> jitter_log_directory);
  // The next 20 ms block after the pipeline; skips blocks an effect keeps.
  Result<BlockPtr, DecoderError> next_block();
  Result<BlockPtr, DecoderError> decode_slot();

  DecoderConfig config_;
  std::unique_ptr<OpusDecoderHandle> opus_;
  JitterBuffer jitter_;
  OutputConverter output_;
  PipelinePtr pipeline_;
  PeerId peer_id_ = 0;
  uint32_t ssrc_id_ = 0;
  PositionList positions_;
  BlockPtr scratch_;  // target of the pass-through decode after a voice acceleration
  // The packet whose deep redundancy the Opus decoder read last, and how
  // many frames before it that redundancy rebuilds.
  Payload redundancy_source_;
  uint32_t redundancy_frames_ = 0;
};

}  // namespace vorn::audio
