// Thin RAII wrappers around libopus, with error texts "call: opus_strerror".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace vorn::audio {

struct OpusError {
  std::string text;
  const std::string& message() const { return text; }
  static OpusError from(const char* call, int code);
};

struct OpusEncoderSettings {
  bool application_voip = true;
  uint32_t bitrate_bps = 32000;
  uint32_t packet_loss_perc = 15;
};

// 48000 Hz stereo encoder, configured in a fixed order; 20 ms frames.
class OpusEncoderHandle {
 public:
  static Result<std::unique_ptr<OpusEncoderHandle>, OpusError> create(const OpusEncoderSettings& settings);
  ~OpusEncoderHandle();
  OpusEncoderHandle(const OpusEncoderHandle&) = delete;
  OpusEncoderHandle& operator=(const OpusEncoderHandle&) = delete;

  // Encodes 960 stereo frames; returns the packet length.
  Result<size_t, OpusError> encode(std::span<const float> block, std::span<uint8_t> packet);
  // Current values as the encoder's queries report them (null when a query fails).
  nlohmann::json describe() const;

 private:
  explicit OpusEncoderHandle(::OpusEncoder* encoder) : encoder_(encoder) {}
  ::OpusEncoder* encoder_;
};

// Decoder complexity, 0 to 10: it changes only what the decoder makes of the
// packets. From 5 a neural model conceals lost frames (deep PLC); from 6 the
// decoded speech is enhanced as well (LACE at 6, the stronger NoLACE from 7).
inline constexpr uint32_t kMaxDecoderComplexity = 10;
inline constexpr uint32_t kDefaultDecoderComplexity = 7;

// 48000 Hz stereo decoder producing 20 ms blocks.
class OpusDecoderHandle {
 public:
  static Result<std::unique_ptr<OpusDecoderHandle>, OpusError> create(uint32_t complexity = kDefaultDecoderComplexity);
  ~OpusDecoderHandle();
  OpusDecoderHandle(const OpusDecoderHandle&) = delete;
  OpusDecoderHandle& operator=(const OpusDecoderHandle&) = delete;

  // Decodes up to 960 stereo frames into `block` (1920 samples) and returns
  // the frames written. An empty packet conceals a loss; with `fec` a packet
  // yields the forward error correction data it carries for the frame
  // before it.
  Result<size_t, OpusError> decode(std::span<const uint8_t> packet, std::span<float> block, bool fec);
  // Current values as the decoder's queries report them (null when a query fails).
  nlohmann::json describe() const;

 private:
  explicit OpusDecoderHandle(::OpusDecoder* decoder) : decoder_(decoder) {}
  ::OpusDecoder* decoder_;
};

// "Narrowband" ... "Fullband" for the Opus bandwidth codes, "Auto" otherwise.
const char* bandwidth_name(int bandwidth);

}  // namespace vorn::audio
